/*
 * Checks how SystemError joins operation, path and the system's text for an errno value.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "util/core/error.h"

namespace {

TEST(Error, SystemErrorWording) {
  EXPECT_EQ(core::SystemError("open", "/x", ENOENT).Message(),
            "open /x: No such file or directory");
  EXPECT_EQ(core::SystemError("sync", "", EIO).Message(), "sync: Input/output error");
}

}  // namespace
