// Start-up steps that need no GUI.
#pragma once

#include <filesystem>
#include <string>

namespace kelto::shell {

// A data folder of the former name becomes ours, once: only when KELTO_HOME
// is not set at all (any value, even empty, means the user chose a folder),
// only when ours does not exist yet. Every failure is passed over.
void move_former_data_folder();

// The name that instances sharing one data folder meet under: two data
// folders, two independent instances.
std::string instance_key(const std::filesystem::path& data_folder);

}  // namespace kelto::shell
