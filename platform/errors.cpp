// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/errors.h"

#include <cerrno>
#include <cstring>

#include "platform/utf16.h"

namespace korv {

namespace {

// Translates errno values into the numeric codes used by the program, and those codes into message
// text. Both directions are linear searches of constant tables. An errno without a row is carried
// inside the code itself, offset by 0x20000000, so that SystemErrorText can recover it and ask
// strerror.
struct ErrnoRow {
  int err;
  int code;
};

// Several errno values may share a code, such as EACCES, EPERM and EISDIR giving 5, so a code
// cannot be turned back into one errno.
constexpr ErrnoRow kErrnoRows[] = {
    {ENOENT, 2},    {ENOTDIR, 3},   {EMFILE, 4},     {EACCES, 5},    {EPERM, 5},
    {EBADF, 6},     {ENOMEM, 8},    {ENXIO, 21},     {ENODEV, 21},   {EROFS, 19},
    {ESPIPE, 25},   {EEXIST, 80},   {EINVAL, 87},    {EFBIG, 223},   {ENOSPC, 112},
    {ENAMETOOLONG, 206}, {ENOTEMPTY, 145}, {EBUSY, 170}, {EIO, 1117}, {EINTR, 104},
    {EAGAIN, 170},  {EISDIR, 5},    {EDQUOT, 112},   {ENOTSUP, 50},  {ENOTTY, 50},
    {ENOMEDIUM, 21},
};

struct TextRow {
  int code;
  const char* text;
};

// Holds a text for each code in kErrnoRows, plus codes no errno maps to, such as 38 and 1223. A
// new code there needs a row here, or its message will be empty.
constexpr TextRow kTexts[] = {
    {-1, "The operation is not permitted on this object."},
    {1, "The data on the disk is inconsistent or damaged."},
    {2, "The system cannot find the file or device specified."},
    {3, "The system cannot find the path specified."},
    {4, "The system cannot open the file."},
    {5, "Access is denied."},
    {6, "The handle is invalid."},
    {8, "Not enough memory resources are available to process this command."},
    {11, "An attempt was made to load a program with an incorrect format."},
    {19, "The media is write protected."},
    {21, "The device is not ready."},
    {25, "The drive cannot locate a specific area or track on the disk."},
    {27, "The drive cannot find the sector requested."},
    {38, "Reached the end of the file."},
    {50, "The request is not supported."},
    {80, "The file exists."},
    {87, "The parameter is incorrect."},
    {104, "Cannot request exclusive semaphores at interrupt time."},
    {112, "There is not enough space on the disk."},
    {145, "The directory is not empty."},
    {170, "The requested resource is in use."},
    {183, "Cannot create a file when that file already exists."},
    {206, "The filename or extension is too long."},
    {223, "The file size exceeds the limit allowed and cannot be saved."},
    {1117, "The request could not be performed because of an I/O device error."},
    {1223, "The operation was canceled by the user."},
    {1450, "Insufficient system resources exist to complete the requested service."},
};

}  // namespace

int ErrnoToCode(int err) {
  if (err == 0) return 0;
  for (const auto& row : kErrnoRows)
    if (row.err == err) return row.code;
  // With no row for 40, for example, the result is 0x20000028, which stays non-zero and clear of
  // the table's codes.
  return 0x20000000 + err;
}

// Call this straight after the failing call, since a later library call may overwrite errno.
int LastErrorCode() { return ErrnoToCode(errno); }

std::u16string SystemErrorText(int code) {
  // Only 65536 values above the offset are taken as carried errno numbers; other codes go to the
  // table.
  if (code >= 0x20000000 && code < 0x20010000) {
    const char* s = std::strerror(code - 0x20000000);
    return Utf8ToUtf16(std::string(s) + ".\r\n");
  }
  for (const auto& row : kTexts)
    if (row.code == code) return Utf8ToUtf16(std::string(row.text) + "\r\n");
  // Code 0 and unknown codes have no row and give an empty string.
  return {};
}

}  // namespace korv
