// The owner of a C handle calls the library's release function once, with
// the handle it owns, and never for an empty owner.
#include "base/c_handle.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace corvex {
namespace {

struct Handle {
  int id;
};

std::vector<int> released;

void release_handle(Handle* handle) { released.push_back(handle->id); }

using HandlePtr = CHandle<Handle, release_handle>;

TEST(CHandle, ReleasesOnceThroughTheNamedFunctionAndIsOnePointerWide) {
  static_assert(sizeof(HandlePtr) == sizeof(Handle*));
  released.clear();
  Handle first{1};
  Handle second{2};
  {
    HandlePtr owner(&first);
    HandlePtr moved = std::move(owner);
    EXPECT_TRUE(released.empty());
    moved.reset(&second);
    EXPECT_EQ(released, std::vector<int>{1});
    const HandlePtr empty;
  }
  EXPECT_EQ(released, (std::vector<int>{1, 2}));
  HandlePtr kept(&first);
  (void)kept.release();  // handed on: not this owner's to release
  kept.reset();
  EXPECT_EQ(released, (std::vector<int>{1, 2}));
}

}  // namespace
}  // namespace corvex
