#include "tests/support/helper_fixture.h"

int main(int argc, char** argv) { return corvex::test::helper_test_main(argc, argv); }
