// Virtual time from zero and an empty key script for each test, put back afterwards.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/clock.h"
#include "platform/keys.h"

class VirtualKeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_reset();
    clock_use_virtual(true);
    keys_reset();
  }
  void TearDown() override {
    keys_reset();
    clock_reset();
  }
  static void script(const std::string& s) {
    std::string error;
    ASSERT_TRUE(keys_set_script(s, &error)) << error;
  }
};
