#pragma once
// Registry files in the REGEDIT4 text format, applied to a store.
//
//   REGEDIT4
//   ; a comment
//   [HKEY_LOCAL_MACHINE\Network\Logon]      the key is created; values follow
//   "username"="guest"                      REG_SZ, with a terminating NUL
//   @="text"                                the key's default value
//   "n"=dword:0000002a                      REG_DWORD, 4 bytes little-endian
//   "b"=hex:01,02,ff                        REG_BINARY
//   "x"=hex(7):61,00,\                      type 7; a trailing backslash
//     00                                      continues the bytes on the next line
//   "old"=-                                 the value is deleted
//   [-HKEY_LOCAL_MACHINE\Some\Key]          the key and all under it are deleted
//
// In quoted names and texts, \\ stands for a backslash and \" for a quote.
// The file is bytes, and so is the store: text is kept as written.
// The first line must be REGEDIT4, else the whole file is ignored. Blank
// lines and lines starting with ';' are skipped. A malformed line is
// reported as "NAME:LINE: reason; ..." on `diagnostics` and skipped, and the
// lines after it are still applied; the values under a rejected key line are
// skipped with it. Past the first 20 problems, one last line says how many
// more there were.

#include "platform/registry_store.h"

#include <iosfwd>
#include <string>
#include <string_view>

namespace platform {

// Applies `text` to `store`; `fileName` names it in messages. Returns the
// number of problems found, reported or not.
int applyRegeditText(std::string_view text, std::string_view fileName, RegistryStore &store,
                     std::ostream &diagnostics);

// Reads the file at `path` and applies it. A missing file is silent; a file
// that cannot be read is reported and ignored, and so is anything but a
// regular file (a FIFO, a device, a folder), which is never read: nothing
// here can block. Returns the number of problems found.
int applyRegeditFile(const std::string &path, RegistryStore &store, std::ostream &diagnostics);

} // namespace platform
