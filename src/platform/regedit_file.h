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
//
// Reading costs time linear in the text: a key's values are set on the key
// opened by its key line, never by walking its path again. What one text
// may build is bounded: at most 100,000 keys and 100,000 values added, in
// no more memory than 16 times the text's size (1 MiB for a shorter text);
// the lines past a limit are skipped, and the limit is reported once, at
// the first line it skips.

#include "platform/registry_store.h"

#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>

namespace platform {

// Asked between chunks of the file and every few thousand lines: true
// when the program is to end, and the rest of the file is left unread and
// unapplied. Empty: read to the end.
using StopRequested = std::function<bool()>;

// Applies `text` to `store`; `fileName` names it in messages. Returns the
// number of problems found, reported or not.
int applyRegeditText(std::string_view text, std::string_view fileName, RegistryStore &store, std::ostream &diagnostics,
                     const StopRequested &stopRequested = {});

// Reads the file at `path` and applies it. A missing file is silent; a file
// that cannot be read is reported and ignored, and so is anything but a
// regular file (a FIFO, a device, a folder), which is never read: nothing
// here can block. Returns the number of problems found.
int applyRegeditFile(const std::string &path, RegistryStore &store, std::ostream &diagnostics,
                     const StopRequested &stopRequested = {});

} // namespace platform
