// Params and results of the file methods (fs.roots to fs.extract) and of
// the fs.download and fs.upload streams.
//
// Plain values; the JSON codec writes and reads them from Fields(). Every
// path in a params record is checked against the request's granted roots by
// the handler, never here.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/time.h"
#include "protocol/envelope.h"
#include "protocol/runtime_records.h"

namespace halvo::protocol {

struct FSRootsParams {
  // The runtimes whose file roots are wanted.
  std::vector<RuntimeGetParams> runtimes;

  template <class S, class V>
  static void Fields(S& self, V& v) {
    v("runtimes", self.runtimes, json::kOmitempty);
  }
  friend bool operator==(const FSRootsParams&, const FSRootsParams&) = default;
};

struct FSRootsResult {
  std::vector<FileRoot> roots;

  template <class S, class V>
  static void Fields(S& self, V& v) {
    v("roots", self.roots);
  }
  friend bool operator==(const FSRootsResult&, const FSRootsResult&) = default;
};

// One directory entry: an element of fs.list and the result of fs.stat.
struct FSEntry {
  std::string name;
  std::string path;
  std::int64_t size = 0;
  // Permission text ("-rw-r--r--").
  std::string mode;
  Time mod_time;
  bool is_dir = false;
  bool is_symlink = false;

  template <class S, class V>
  static void Fields(S& self, V& v) {
    v("name", self.name);
    v("path", self.path);
    v("size", self.size);
    v("mode", self.mode);
    v("modTime", self.mod_time);
    v("isDir", self.is_dir);
    v("isSymlink", self.is_symlink);
  }
  friend bool operator==(const FSEntry&, const FSEntry&) = default;
};

struct FSListParams {
  std::string path;
  bool show_hidden = false;

  template <class S, class V>
  static void Fields(S& self, V& v) {
    v("path", self.path);
    v("showHidden", self.show_hidden, json::kOmitempty);
  }
  friend bool operator==(const FSListParams&, const FSListParams&) = default;
};

struct FSListResult {
  std::string path;
  std::vector<FSEntry> entries;
  // Set when entries holds only the first of the directory's entries, those
  // that fit in one message (the rest are left out, never sent).
  bool truncated = false;

  template <class S, class V>
  static void Fields(S& self, V& v) {
    v("path", self.path);
    v("entries", self.entries);
    v("truncated", self.truncated, json::kOmitempty);
  }
  friend bool operator==(const FSListResult&, const FSListResult&) = default;
};

// One path: the params of fs.stat, fs.mkdir and fs.create.
struct FSPathParams {
  std::string path;

  template <class S, class V>
  static void Fields(S& self, V& v) {
    v("path", self.path);
  }
  friend bool operator==(const FSPathParams&, const FSPathParams&) = default;
};

using FSStatParams = FSPathParams;
using FSMkdirParams = FSPathParams;
using FSCreateParams = FSPathParams;

struct FSReadParams {
  std::string path;
  // 0 means the handler's default limit.
  std::int64_t max_bytes = 0;

  template <class S, class V>
  static void Fields(S& self, V& v) {
    v("path", self.path);
    v("maxBytes", self.max_bytes, json::kOmitempty);
  }
  friend bool operator==(const FSReadParams&, const FSReadParams&) = default;
};

struct FSReadResult {
  json::Bytes content;
  // Size of the whole file, not of content.
  std::int64_t size = 0;
  bool truncated = false;

  template <class S, class V>
  static void Fields(S& self, V& v) {
    v("content", self.content);
    v("size", self.size);
    v("truncated", self.truncated, json::kOmitempty);
  }
  friend bool operator==(const FSReadResult&, const FSReadResult&) = default;
};

struct FSWriteParams {
  std::string path;
  json::Bytes content;
  // Permission bits; 0 means the handler's default.
  std::uint32_t mode = 0;
  bool append = false;

  template <class S, class V>
  static void Fields(S& self, V& v) {
    v("path", self.path);
    v("content", self.content);
    v("mode", self.mode, json::kOmitempty);
    v("append", self.append, json::kOmitempty);
  }
  friend bool operator==(const FSWriteParams&, const FSWriteParams&) = default;
};

// A source and a destination: the params of fs.rename and fs.copy.
struct FSFromToParams {
  std::string from;
  std::string to;

  template <class S, class V>
  static void Fields(S& self, V& v) {
    v("from", self.from);
    v("to", self.to);
  }
  friend bool operator==(const FSFromToParams&, const FSFromToParams&) = default;
};

using FSRenameParams = FSFromToParams;
using FSCopyParams = FSFromToParams;

struct FSChmodParams {
  std::string path;
  // Octal permission text: "644", "0755" or "0o755".
  std::string mode;
  bool recursive = false;

  template <class S, class V>
  static void Fields(S& self, V& v) {
    v("path", self.path);
    v("mode", self.mode);
    v("recursive", self.recursive, json::kOmitempty);
  }
  friend bool operator==(const FSChmodParams&, const FSChmodParams&) = default;
};

struct FSDeleteParams {
  std::string path;
  bool recursive = false;

  template <class S, class V>
  static void Fields(S& self, V& v) {
    v("path", self.path);
    v("recursive", self.recursive, json::kOmitempty);
  }
  friend bool operator==(const FSDeleteParams&, const FSDeleteParams&) = default;
};

struct FSArchiveParams {
  // Sources to pack.
  std::vector<std::string> paths;
  // The archive file to create.
  std::string target;
  // "zip", "tar.gz", or empty.
  std::string format;

  template <class S, class V>
  static void Fields(S& self, V& v) {
    v("paths", self.paths);
    v("target", self.target);
    v("format", self.format);
  }
  friend bool operator==(const FSArchiveParams&, const FSArchiveParams&) = default;
};

struct FSExtractParams {
  // The archive.
  std::string path;
  // Where to unpack; empty means beside the archive.
  std::string dest;

  template <class S, class V>
  static void Fields(S& self, V& v) {
    v("path", self.path);
    v("dest", self.dest, json::kOmitempty);
  }
  friend bool operator==(const FSExtractParams&, const FSExtractParams&) = default;
};

struct FSDownloadParams {
  std::string path;
  std::vector<std::string> paths;
  // Send the sources packed as one archive.
  bool archive = false;

  template <class S, class V>
  static void Fields(S& self, V& v) {
    v("path", self.path);
    v("paths", self.paths, json::kOmitempty);
    v("archive", self.archive, json::kOmitempty);
  }
  friend bool operator==(const FSDownloadParams&, const FSDownloadParams&) = default;
};

// The one "ctrl" frame of a download, before the content.
struct FSDownloadMeta {
  std::string name;
  std::int64_t size = 0;

  template <class S, class V>
  static void Fields(S& self, V& v) {
    v("name", self.name);
    v("size", self.size);
  }
  friend bool operator==(const FSDownloadMeta&, const FSDownloadMeta&) = default;
};

struct FSUploadParams {
  std::string path;
  // Permission bits; 0 means the handler's default.
  std::uint32_t mode = 0;

  template <class S, class V>
  static void Fields(S& self, V& v) {
    v("path", self.path);
    v("mode", self.mode, json::kOmitempty);
  }
  friend bool operator==(const FSUploadParams&, const FSUploadParams&) = default;
};

// The "ctrl" frame that ends an upload's content.
struct FSUploadCtrl {
  bool eof = false;

  template <class S, class V>
  static void Fields(S& self, V& v) {
    v("eof", self.eof);
  }
  friend bool operator==(const FSUploadCtrl&, const FSUploadCtrl&) = default;
};

}  // namespace halvo::protocol
