// Shared set-up of the run-control tests: fresh options, screen, keys and clock.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "console/console.h"
#include "image/image.h"
#include "platform/clock.h"
#include "platform/keys.h"
#include "platform/screen.h"
#include "run/run.h"

class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_core_records();
    screen_reset();
    keys_reset();
    clock_use_virtual(true);
  }
  void TearDown() override {
    reset_core_records();
    screen_reset();
    keys_reset();
  }

  void keys(const char* script) {
    std::string error;
    ASSERT_TRUE(keys_set_script(script, &error)) << error;
  }

  // argv for the tool's own command line; the strings live as long as the fixture.
  char** argv(const std::vector<std::string>& args) {
    storage_ = args;
    pointers_.clear();
    for (std::string& arg : storage_) pointers_.push_back(arg.data());
    pointers_.push_back(nullptr);
    return pointers_.data();
  }
  int argc() const { return static_cast<int>(storage_.size()); }

  // The screen row from a column on, trailing blanks removed.
  static std::string row_from(int row, int column) {
    std::string text = screen_row_text(row);
    return static_cast<int>(text.size()) > column ? text.substr(static_cast<size_t>(column)) : "";
  }

  // A row built from texts placed at columns.
  static std::string place(const std::vector<std::pair<int, std::string>>& texts) {
    std::string row;
    for (const auto& [column, text] : texts) {
      if (row.size() < static_cast<size_t>(column)) row.resize(static_cast<size_t>(column), ' ');
      row.replace(static_cast<size_t>(column), text.size(), text);
    }
    return row;
  }

 private:
  std::vector<std::string> storage_;
  std::vector<char*> pointers_;
};
