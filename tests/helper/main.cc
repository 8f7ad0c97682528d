#include <gtest/gtest.h>

#include <optional>

#include "tests/support/helper_fixture.h"
#include "tests/support/login_state.h"

namespace {

// The same users for every test, whatever machine runs them: the usual
// ordinary range and no logind (tests that need logind's records set them
// up on top of this).
class KnownUsers : public ::testing::Environment {
 public:
  void SetUp() override {
    login_defs_.emplace("UID_MIN 1000\nUID_MAX 60000\n");
    logind_.emplace(corvex::test::Logind::Presence::kAbsent);
  }
  void TearDown() override {
    logind_.reset();
    login_defs_.reset();
  }

 private:
  std::optional<corvex::test::LoginDefs> login_defs_;
  std::optional<corvex::test::Logind> logind_;
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::AddGlobalTestEnvironment(new KnownUsers);  // GoogleTest owns it
  return corvex::test::helper_test_main(argc, argv);
}
