// Folder flushes that fail as on a full, read-only or failing disk, which
// root (the tests run as root) does not otherwise meet: the fsync stand-in
// of this test binary (tests/shared/durable_save_test.cpp) fails the flush
// of a chosen folder after a save has renamed its file into it.
#pragma once

#include <filesystem>

namespace kelto::test {

// From now on the flush of `folder` (compared by its canonical path) fails
// with `err`, the next `times` flushes or every one when `times` is
// negative. An empty folder means every folder.
void fail_folder_flushes(const std::filesystem::path& folder, int err, int times = -1);
void stop_failing_folder_flushes();

// Fails folder flushes while it lives.
struct FolderFlushesFail {
  FolderFlushesFail(const std::filesystem::path& folder, int err, int times = -1) {
    fail_folder_flushes(folder, err, times);
  }
  ~FolderFlushesFail() { stop_failing_folder_flushes(); }
  FolderFlushesFail(const FolderFlushesFail&) = delete;
  FolderFlushesFail& operator=(const FolderFlushesFail&) = delete;
};

}  // namespace kelto::test
