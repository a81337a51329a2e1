// Files and folders of the host.
#pragma once
#include <cstdint>
#include <string>

namespace korv {

// 0 when the folder exists or was made with all missing parents; 80 when a file has the name.
int EnsureFolder(const std::string& path);
// Deletes a file; a missing file counts as success.
int ForceDeleteFile(const std::string& path);
bool FileExists(const std::string& path);
// When running as root for another user (sudo/pkexec), hands a result file or folder to that user.
void GiveToInvokingUser(const std::string& path);

}  // namespace korv
