#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "util/core/error.h"

namespace {

// The reason is the system's own text, in the user's language, so only its
// shape is checked: "op path: reason" without the system's full stop and
// line break, or the code itself when the system has no text for it.
TEST(Error, SystemErrorWording) {
  for (int code : {ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_DISK_FULL}) {
    SCOPED_TRACE(code);
    const std::string text = core::SystemError("open", "C:\\x", code).Message();
    ASSERT_GT(text.size(), std::string("open C:\\x: ").size()) << text;
    EXPECT_EQ(text.rfind("open C:\\x: ", 0), 0u) << text;
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;
    EXPECT_NE(text.back(), '.') << text;
    EXPECT_NE(text.back(), ' ') << text;
  }
  EXPECT_EQ(core::SystemError("sync", "", 0x2000FFFF).Message(), "sync: error 536936447");
}

}  // namespace
