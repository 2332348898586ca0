// Image, volume, network and disk-usage endpoints of the Engine client.

#include "core/json_stream.h"
#include "core/json_writer.h"
#include "providers/docker/client.h"

namespace halvo::docker {

namespace {

// The Engine's image list entry.
struct EngineImage {
  std::string id;
  // The Engine may send null for an image without tags; ListImages turns that into an empty list.
  std::optional<std::vector<std::string>> repo_tags;
  std::int64_t size = 0;
  std::int64_t created = 0;
  std::int64_t containers = 0;
  template <class S, class V>
  static void Fields(S& self, V& v) {
    v("Id", self.id);
    v("RepoTags", self.repo_tags);
    v("Size", self.size);
    v("Created", self.created);
    v("Containers", self.containers);
  }
};

// Holds the same data as Volume but under the Engine's capitalised keys. A type has one set of
// keys, so reading and writing need two types.
struct EngineVolume {
  std::string name;
  std::string driver;
  std::string mountpoint;
  std::string created_at;
  std::optional<std::map<std::string, std::string>> labels;
  template <class S, class V>
  static void Fields(S& self, V& v) {
    v("Name", self.name);
    v("Driver", self.driver);
    v("Mountpoint", self.mountpoint);
    v("CreatedAt", self.created_at);
    v("Labels", self.labels);
  }
};

// The Engine wraps its volumes in an object, while images and networks come as bare arrays.
struct VolumeList {
  std::vector<EngineVolume> volumes;
  template <class S, class V>
  static void Fields(S& self, V& v) {
    v("Volumes", self.volumes);
  }
};

struct EngineNetwork {
  std::string id;
  std::string name;
  std::string driver;
  std::string scope;
  bool internal = false;
  // The values stay undecoded because just their number is used.
  std::map<std::string, json::RawJson> containers;
  std::optional<std::map<std::string, std::string>> labels;
  template <class S, class V>
  static void Fields(S& self, V& v) {
    v("Id", self.id);
    v("Name", self.name);
    v("Driver", self.driver);
    v("Scope", self.scope);
    v("Internal", self.internal);
    v("Containers", self.containers);
    v("Labels", self.labels);
  }
};

// Shared by the three prune endpoints. A reply fills the list of its own kind and leaves the
// others empty, so the caller must pick the right one.
struct PruneReply {
  std::int64_t space_reclaimed = 0;
  std::vector<json::RawJson> images;
  std::vector<json::RawJson> volumes;
  std::vector<json::RawJson> networks;
  template <class S, class V>
  static void Fields(S& self, V& v) {
    v("SpaceReclaimed", self.space_reclaimed);
    v("ImagesDeleted", self.images);
    v("VolumesDeleted", self.volumes);
    v("NetworksDeleted", self.networks);
  }
};

// The size of a container's writable layer, without the image below it.
struct SizeRw {
  std::int64_t size_rw = 0;
  template <class S, class V>
  static void Fields(S& self, V& v) {
    v("SizeRw", self.size_rw);
  }
};
struct UsageData {
  std::int64_t size = 0;
  template <class S, class V>
  static void Fields(S& self, V& v) {
    v("Size", self.size);
  }
};
struct VolumeUsage {
  UsageData usage;
  template <class S, class V>
  static void Fields(S& self, V& v) {
    v("UsageData", self.usage);
  }
};
struct DiskUsageReply {
  std::int64_t layers_size = 0;
  std::vector<SizeRw> containers;
  std::vector<VolumeUsage> volumes;
  template <class S, class V>
  static void Fields(S& self, V& v) {
    v("LayersSize", self.layers_size);
    v("Containers", self.containers);
    v("Volumes", self.volumes);
  }
};

// One pull progress object; only its error matters to the outcome.
struct PullProgress {
  std::string error;
  template <class S, class V>
  static void Fields(S& self, V& v) {
    v("error", self.error);
  }
};

// Posts without filters, so the Engine's defaults decide what counts as unused. The reply names
// what was deleted and can be long, hence a limit of 16 MiB.
Result<PruneReply> Prune(Client& c, const Context& ctx, std::string_view path) {
  auto reply = c.Do(ctx, "POST", path, {}, std::nullopt);
  if (!reply) return Fail(reply.error());
  auto text = ReadAll(ctx, **reply, std::size_t(16) << 20);
  if (!text) return Fail(text.error());
  PruneReply out;
  if (auto r = json::DecodeInto(*text, out); !r) return Fail(r.error());
  return out;
}

}  // namespace

// A colon separates the tag only if no slash follows it; otherwise it belongs to a registry port.
// "nginx" gives "nginx" and "latest"; "localhost:5000/app" has its colon at 9 and its slash at 14,
// so it stays whole with "latest"; "localhost:5000/app:2" splits at the colon at 18. A trailing
// colon gives an empty tag.
std::pair<std::string, std::string> SplitImageRef(std::string_view ref) {
  const auto colon = ref.rfind(':');
  const auto slash = ref.rfind('/');
  if (colon == std::string_view::npos || (slash != std::string_view::npos && slash > colon)) {
    return {std::string(ref), "latest"};
  }
  return {std::string(ref.substr(0, colon)), std::string(ref.substr(colon + 1))};
}

Result<std::vector<Image>> Client::ListImages(const Context& ctx) {
  std::vector<EngineImage> list;
  // all=0 leaves out the intermediate images that builds leave behind.
  if (auto r = GetJSON(ctx, "/images/json", {{"all", {"0"}}}, list); !r) return Fail(r.error());
  std::vector<Image> out;
  out.reserve(list.size());
  for (auto& e : list) {
    Image i;
    i.id = std::move(e.id);
    if (e.repo_tags) i.repo_tags = std::move(*e.repo_tags);
    i.size = e.size;
    i.created = e.created;
    i.containers = e.containers;
    i.dangling = i.repo_tags.empty() || (i.repo_tags.size() == 1 && i.repo_tags[0] == "<none>:<none>");
    out.push_back(std::move(i));
  }
  return out;
}

// Returns when the pull has ended, not when it has begun. The Engine sends its success status
// before the download is done, so a later failure shows up as an object with an "error" key and
// the stream must be read to its end.
Result<void> Client::PullImage(const Context& ctx, std::string_view ref,
                               const std::function<void(const json::RawJson&)>& progress) {
  auto [name, tag] = SplitImageRef(ref);
  Query q{{"fromImage", {name}}};
  if (!tag.empty()) q["tag"] = {tag};
  auto reply = Do(ctx, "POST", "/images/create", q, std::nullopt);
  if (!reply) return Fail(reply.error());
  // Names the image in errors that occur after the request was accepted; a refusal of the request
  // itself is returned as it came.
  auto broken = [&](const Error& err) { return Wrap("docker: pull " + std::string(ref), err); };

  // The reply is a sequence of JSON objects, read as it arrives: a pull
  // may run for minutes and its progress is never buffered whole.
  json::ValueStream values;
  auto on_value = [&](json::RawJson value) -> Result<void> {
    PullProgress pp;
    if (auto r = json::DecodeInto(value.text, pp); !r) return r;
    // Returning the failure ends the pull before progress is called, so the callback does not see
    // the error object.
    if (!pp.error.empty()) return Fail(Error(pp.error));
    // The callback is optional, and calling an empty std::function would throw. It runs between
    // reads on the caller's thread, so a slow one delays the pull.
    if (progress) progress(value);
    return Ok();
  };
  char buf[4096];
  while (true) {
    auto n = (*reply)->Read(ctx, buf);
    if (!n) {
      if (!Is(n.error(), kErrEof)) return Fail(broken(n.error()));
      // The end of the stream is a success only between objects. If it breaks off after {"sta, the
      // outcome is unknown and counts as a failure.
      if (values.Pending()) return Fail(broken(Error("unexpected end of the progress stream")));
      return Ok();
    }
    // A read may end in the middle of an object, so the bytes go through the stream parser, which
    // calls on_value for completed values.
    if (auto r = values.Feed(std::string_view(buf, *n), on_value); !r) return Fail(broken(r.error()));
  }
}

// The reference may contain slashes, as in "team/app", and is escaped to stay one path segment.
Result<void> Client::RemoveImage(const Context& ctx, std::string_view ref, bool force) {
  Query q;
  if (force) q["force"] = {"1"};
  return Delete(ctx, "/images/" + EscapeSegment(ref), q);
}

Result<PruneResult> Client::PruneImages(const Context& ctx) {
  auto r = Prune(*this, ctx, "/images/prune");
  if (!r) return Fail(r.error());
  // Without filters the Engine removes dangling images; tagged ones stay even when no container
  // uses them.
  return PruneResult{r->space_reclaimed, static_cast<std::int64_t>(r->images.size())};
}

Result<std::vector<Volume>> Client::ListVolumes(const Context& ctx) {
  VolumeList list;
  if (auto r = GetJSON(ctx, "/volumes", {}, list); !r) return Fail(r.error());
  std::vector<Volume> out;
  out.reserve(list.volumes.size());
  for (auto& e : list.volumes) {
    // Filled by position, so this list must follow the order of Volume's members. The entries are
    // moved from, as the reply is not needed afterwards.
    out.push_back(Volume{std::move(e.name), std::move(e.driver), std::move(e.mountpoint), std::move(e.created_at),
                         std::move(e.labels)});
  }
  return out;
}

Result<void> Client::CreateVolume(const Context& ctx, std::string_view name, std::string_view driver,
                                  const std::map<std::string, std::string>& labels) {
  std::string doc;
  json::Writer w(doc);
  w.BeginObject();
  w.Key("Name"), w.String(name);
  // An empty driver means "local", the Engine's built-in one.
  w.Key("Driver"), w.String(driver.empty() ? "local" : driver);
  w.Key("Labels"), json::Write(w, labels);
  w.EndObject();
  return Post(ctx, "/volumes/create", {}, doc);
}

Result<void> Client::RemoveVolume(const Context& ctx, std::string_view name, bool force) {
  Query q;
  if (force) q["force"] = {"1"};
  return Delete(ctx, "/volumes/" + EscapeSegment(name), q);
}

Result<PruneResult> Client::PruneVolumes(const Context& ctx) {
  auto r = Prune(*this, ctx, "/volumes/prune");
  if (!r) return Fail(r.error());
  // Counts the volumes list; the other lists of the shared reply type are empty here.
  return PruneResult{r->space_reclaimed, static_cast<std::int64_t>(r->volumes.size())};
}

Result<std::vector<Network>> Client::ListNetworks(const Context& ctx) {
  std::vector<EngineNetwork> list;
  if (auto r = GetJSON(ctx, "/networks", {}, list); !r) return Fail(r.error());
  std::vector<Network> out;
  out.reserve(list.size());
  for (auto& e : list) {
    // Follows the order of Network's members. A reply without a container map gives a count of 0.
    out.push_back(Network{std::move(e.id), std::move(e.name), std::move(e.driver), std::move(e.scope), e.internal,
                          static_cast<std::int64_t>(e.containers.size()), std::move(e.labels)});
  }
  return out;
}

Result<void> Client::CreateNetwork(const Context& ctx, std::string_view name, std::string_view driver, bool internal) {
  std::string doc;
  json::Writer w(doc);
  w.BeginObject();
  w.Key("Name"), w.String(name);
  // An empty driver means "bridge", a network private to this host.
  w.Key("Driver"), w.String(driver.empty() ? "bridge" : driver);
  w.Key("Internal"), w.Bool(internal);
  w.EndObject();
  return Post(ctx, "/networks/create", {}, doc);
}

Result<void> Client::RemoveNetwork(const Context& ctx, std::string_view id) {
  return Delete(ctx, "/networks/" + EscapeSegment(id), {});
}

Result<PruneResult> Client::PruneNetworks(const Context& ctx) {
  auto r = Prune(*this, ctx, "/networks/prune");
  if (!r) return Fail(r.error());
  // Networks take up no disk space worth reporting, so the reclaimed figure is a fixed 0.
  return PruneResult{0, static_cast<std::int64_t>(r->networks.size())};
}

Result<DiskUsage> Client::GetDiskUsage(const Context& ctx) {
  DiskUsageReply d;
  if (auto r = GetJSON(ctx, "/system/df", {}, d); !r) return Fail(r.error());
  DiskUsage out;
  // The Engine's own total, in which a layer shared by several images counts once. Adding up the
  // image sizes would count it again for each image.
  out.images_size = d.layers_size;
  // Sums the writable layers: containers of 10 and 25 bytes give 35. One without the key adds 0.
  for (const auto& c : d.containers) out.containers_size += c.size_rw;
  for (const auto& v : d.volumes) out.volumes_size += v.usage.size;
  return out;
}

}  // namespace halvo::docker
