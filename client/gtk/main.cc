// corvex: the tray client. Takes no command-line options of its own.
#include "client/app/app.h"

int main(int argc, char** argv) { return corvex::Application::run(argc, argv); }
