// The connection tests use the real helper on its fixed paths: each test
// process first moves into a mount namespace with its own /run/corvex.
#include "tests/support/helper_fixture.h"

int main(int argc, char** argv) { return corvex::test::helper_test_main(argc, argv); }
