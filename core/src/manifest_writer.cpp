// The one writer of "manifest.json": the canonical two-space text of a
// manifest and its durable save (temporary file, flush, rename).
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "file_writes.hpp"
#include "tiv_k27_core/lookups.hpp"
#include "tiv_k27_core/manifest.hpp"
#include "tiv_k27_core/sync_status.hpp"

namespace tiv_k27_core::manifest {

namespace {

using sync::json_quote;

// Pretty printer for the record tree: one member or element per line,
// two spaces per level, a nested value opening on the line of its key.
class PrettyWriter {
 public:
  // Each begin needs its matching end, and a value is written straight after key() or element(),
  // which have already placed the comma, line break and indent.
  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }

  // Needs an open object: next_line() reads first_.back(), which is undefined while first_ is
  // empty.
  void key(std::string_view name) {
    next_line();
    out_ += json_quote(name);
    out_ += ": ";
  }
  // Starts the next element of an array.
  void element() { next_line(); }

  void text(std::string_view value) { out_ += json_quote(value); }
  void count(uint64_t value) { out_ += std::to_string(value); }

  void text_field(std::string_view name, const std::string& value) {
    key(name);
    text(value);
  }
  void count_field(std::string_view name, uint64_t value) {
    key(name);
    count(value);
  }
  // An absent optional field is left out altogether.
  void text_field(std::string_view name, const std::optional<std::string>& value) {
    // Dereferencing yields a plain std::string, so this resolves to the overload above and does
    // not call itself.
    if (value) text_field(name, *value);
  }
  void count_field(std::string_view name, const std::optional<uint64_t>& value) {
    // The dereferenced uint64_t matches the plain overload exactly, so there is no recursion here
    // either. A present zero is still written; only an empty optional is skipped.
    if (value) count_field(name, *value);
  }

  // Moves the text out, so call it once, after the last container is closed.
  std::string take() { return std::move(out_); }

 private:
  void next_line() {
    // The comma goes in front of every member but the first, so no caller has to know which member
    // is last and no trailing comma can appear.
    if (!first_.back()) out_ += ',';
    first_.back() = false;
    out_ += '\n';
    // Depth is the number of open containers: a top-level key has one open and gets 2 spaces,
    // while a field of an asset sits inside root, bundle, array and asset, so 4 open and 8 spaces.
    out_.append(2 * first_.size(), ' ');
  }
  void open(char bracket) {
    out_ += bracket;
    first_.push_back(true);
  }
  // An empty container closes on the spot, giving [] or {}. Otherwise the flag is popped before
  // indenting, so the bracket lines up with the line that opened it.
  void close(char bracket) {
    const bool empty = first_.back();
    first_.pop_back();
    if (!empty) {
      out_ += '\n';
      out_.append(2 * first_.size(), ' ');
    }
    out_ += bracket;
  }

  std::string out_;
  // One flag per open container, innermost last, true until that container gets its first member.
  std::vector<bool> first_;
};

void write_asset(PrettyWriter& w, const AssetEntry& a) {
  w.begin_object();
  w.text_field("id", a.id);
  w.text_field("path", a.path);
  w.text_field("url", a.url);
  w.count_field("bytes", a.bytes);
  w.text_field("sha256", a.sha256);
  w.end_object();
}

void write_bundle(PrettyWriter& w, const BundleSection& b) {
  w.begin_object();
  w.text_field("version", b.version);
  w.text_field("base_url", b.base_url);
  w.text_field("viewer_url", b.viewer_url);
  w.text_field("manifest_url", b.manifest_url);
  w.count_field("total_bytes", b.total_bytes);
  w.text_field("bundle_sha256", b.bundle_sha256);
  // The array is written even with no assets, as "assets": [].
  w.key("assets");
  w.begin_array();
  for (const auto& a : b.assets) {
    w.element();
    write_asset(w, a);
  }
  w.end_array();
  w.end_object();
}

// The type of each member picks the overload, so a call alone does not show whether its key may be
// absent from the output.
void write_mac(PrettyWriter& w, const MacPackage& p) {
  w.begin_object();
  w.text_field("name", p.name);
  w.text_field("version", p.version);
  w.text_field("arch", p.arch);
  w.text_field("filename", p.filename);
  w.text_field("url", p.url);
  w.text_field("dmg_url", p.dmg_url);
  w.count_field("dmg_bytes", p.dmg_bytes);
  w.text_field("dmg_sha256", p.dmg_sha256);
  w.count_field("bytes", p.bytes);
  w.text_field("sha256", p.sha256);
  w.text_field("engine", p.engine);
  w.count_field("auto_sync_interval_s", p.auto_sync_interval_s);
  w.text_field("min_macos", p.min_macos);
  w.end_object();
}

void write_pc(PrettyWriter& w, const PcPackage& p) {
  w.begin_object();
  w.text_field("name", p.name);
  w.text_field("version", p.version);
  w.text_field("arch", p.arch);
  w.text_field("filename", p.filename);
  w.text_field("url", p.url);
  w.count_field("bytes", p.bytes);
  w.text_field("sha256", p.sha256);
  w.count_field("files_count", p.files_count);
  w.text_field("engine", p.engine);
  w.end_object();
}

// Every save gets a temporary name of its own (process id and a per-process
// sequence number), so saves that overlap on one target never write into the
// same temporary file.
std::filesystem::path temporary_path(const std::filesystem::path& target) {
  static std::atomic<uint64_t> sequence{0};
  // Relaxed order is enough, since only the uniqueness of the number matters and no other data is
  // published through it.
  const uint64_t n = sequence.fetch_add(1, std::memory_order_relaxed);
  std::filesystem::path tmp = target;
  // For manifest.json, process 4711 and first save this gives manifest.json.tmp.4711.0. It stays
  // in the target's directory, as rename() cannot cross file systems.
  tmp.replace_extension("json.tmp." + std::to_string(::getpid()) + "." + std::to_string(n));
  return tmp;
}

}  // namespace

// The order of the calls is the order of keys in the text. No final newline is included;
// save_manifest adds it.
std::string manifest_to_text(const K27Manifest& m) {
  PrettyWriter w;
  w.begin_object();
  w.text_field("schema", m.schema);
  w.text_field("version", m.version);
  w.text_field("yacht", m.yacht);
  w.text_field("updated_at", format_rfc3339_z(m.updated_at));
  w.text_field("manifest_url", m.manifest_url);
  w.key("mac");
  write_mac(w, m.mac);
  w.key("pc");
  write_pc(w, m.pc);
  w.key("web");
  write_bundle(w, m.web);
  w.key("mobile");
  write_bundle(w, m.mobile);
  w.key("viewer");
  write_bundle(w, m.viewer);
  // An absent section loses its key too, rather than appearing as null.
  if (m.avatars) {
    w.key("avatars");
    write_bundle(w, *m.avatars);
  }
  if (m.hd_mac) {
    w.key("hd_mac");
    write_bundle(w, *m.hd_mac);
  }
  w.end_object();
  return w.take();
}

Status save_manifest(const std::filesystem::path& target, const K27Manifest& m) {
  if (target.has_parent_path()) {
    if (auto made = sync::create_dir_all(target.parent_path()); !made) return made;
  }
  const std::string text = manifest_to_text(m);
  const std::filesystem::path tmp = temporary_path(target);

  const int fd = file_writes::open_for_writing(tmp);
  if (fd < 0) return std::unexpected(Error::from_errno(errno));

  Status written = file_writes::write_all(fd, text);
  if (written) written = file_writes::write_all(fd, "\n");
  if (written) written = file_writes::flush_to_disk(fd, file_writes::FlushOf::ManifestSave);
  // On Linux the descriptor is released even when close reports EINTR.
  if (::close(fd) != 0 && errno != EINTR && written) written = std::unexpected(Error::from_errno(errno));
  if (written && ::rename(tmp.c_str(), target.c_str()) != 0) written = std::unexpected(Error::from_errno(errno));
  // The temporary name is unique to this save and nobody else refers to it:
  // a failed save takes it away again, so failing saves leave nothing behind.
  if (!written) ::unlink(tmp.c_str());
  return written;
}

}  // namespace tiv_k27_core::manifest
