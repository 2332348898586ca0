// Packing files into archives: the tar.gz form that CreateArchive writes and
// that downloads of directories stream, and the zip form.
//
// Sources are walked through directory descriptors without following links
// (a link is recorded as a link, a linked directory is never entered), and
// file content is streamed through one buffer.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/byte_io.h"
#include "core/context.h"
#include "core/error.h"
#include "files/confinement.h"

namespace halvo::files {

enum class ArchiveFormat { kTarGz, kZip };

// "zip" for a name ending in ".zip" in any letter case, else tar.gz.
ArchiveFormat FormatFromName(std::string_view target);

// Writes the archive of sources, in order, to out. Each source becomes its
// base name in the archive, a directory followed by everything below it
// (each directory's entries in name order, depth first). tar.gz records
// links with their target text and fails on sockets; zip leaves links out.
// Fails with the first failure of reading a source or of writing to out.
Result<void> WriteArchive(const Context& ctx, const std::vector<CheckedPath>& sources, ArchiveFormat format,
                          ByteSink& out);

// Packs paths into target, a new file (an existing one is never replaced).
// format "zip" makes a zip, any other non-empty text a tar.gz, and an empty
// one goes by target's name (FormatFromName). A failure half-way removes
// the file this call created.
Result<void> CreateArchive(const Context& ctx, const std::vector<std::string>& paths, std::string_view target,
                           std::string_view format);

}  // namespace halvo::files
