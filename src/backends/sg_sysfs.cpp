// sysfs and mountinfo lookups for the pass-through. Everything is read as short text files and
// directory listings, so a fake tree in a temporary directory stands in for /sys in tests.
#include "backends/sg_sysfs.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The first line of a small file, without its line end; false when it cannot be read.
bool read_line(const std::string& path, std::string* line) {
  FILE* f = std::fopen(path.c_str(), "re");
  if (!f) return false;
  // The first fgets takes at most 255 characters, so a longer line is cut there. An empty file
  // makes fgets return null and gives false, with the caller's string left as it was.
  char text[256];
  bool ok = std::fgets(text, sizeof text, f) != nullptr;
  std::fclose(f);
  if (!ok) return false;
  line->assign(text);
  while (!line->empty() && (line->back() == '\n' || line->back() == '\r')) line->pop_back();
  return true;
}

// Only trailing blanks go; leading ones stay. SCSI identity fields are padded with blanks to a
// fixed width.
std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();
  return text;
}

// A decimal number from a file; false when the file holds none.
bool read_number(const std::string& path, long* value) {
  std::string line;
  if (!read_line(path, &line)) return false;
  char* end = nullptr;
  // strtol sets errno on overflow but never clears it, so a value left by an earlier call would
  // look like a failure here.
  errno = 0;
  long v = std::strtol(line.c_str(), &end, 10);
  // Text after the number is accepted ("120 x" gives 120); no digits at all or an overflow gives
  // false. *value is written only on success, so callers can preset a default.
  if (end == line.c_str() || errno != 0) return false;
  *value = v;
  return true;
}

// The names in a directory that begin with prefix and go on with digits, in number order.
std::vector<std::string> numbered_entries(const std::string& dir, const char* prefix) {
  // The number comes first in the pair so that the sort is numeric: sg2 goes before sg10, which a
  // sort by name would reverse.
  std::vector<std::pair<long, std::string>> found;
  DIR* d = opendir(dir.c_str());
  if (!d) return {};
  size_t n = std::strlen(prefix);
  while (dirent* e = readdir(d)) {
    const char* name = e->d_name;
    // The bare prefix is skipped here, since the digit loop below would accept an empty suffix.
    if (std::strncmp(name, prefix, n) != 0 || name[n] == '\0') continue;
    bool digits = true;
    for (const char* p = name + n; *p; ++p) digits = digits && *p >= '0' && *p <= '9';
    if (digits) found.emplace_back(std::strtol(name + n, nullptr, 10), name);
  }
  closedir(d);
  std::sort(found.begin(), found.end());
  std::vector<std::string> names;
  for (auto& f : found) names.push_back(f.second);
  return names;
}

// The first entry of a directory that is not "." or ".."; empty when none.
std::string only_entry(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (!d) return "";
  std::string name;
  while (dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    // Keeps the smallest name in byte order, so the result does not depend on the order readdir
    // returns.
    if (name.empty() || name > e->d_name) name = e->d_name;
  }
  closedir(d);
  return name;
}

// A path without a slash comes back whole; one that ends in a slash gives an empty string, which
// plain_name then refuses.
std::string last_component(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string link_target(const std::string& path) {
  char target[4096];
  // readlink writes no terminator, so the string is built from the returned length. A path that is
  // missing or is not a link gives -1 and ends as an empty string.
  ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
  if (n <= 0) return "";
  return std::string(target, static_cast<size_t>(n));
}

// A kernel name is one path component of letters and digits: never ".." or a slash, whatever
// the caller was given.
bool plain_name(const std::string& name) {
  // Refusing the empty string lets a failed lookup, which returns "", pass through the same check
  // as a bad name.
  if (name.empty()) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
      return false;
  return true;
}

// The last component, device, is used in two ways: as a directory to read files from, and as a
// link whose target text carries the SCSI address.
std::string sg_device_dir(const std::string& root, const std::string& sg) {
  return root + "/class/scsi_generic/" + sg + "/device";
}

// mountinfo escapes blanks, tabs, newlines and backslashes as \ooo.
std::string unescaped(const std::string& field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const char* p = field.c_str() + i + 1;
      // The first digit stops at 3 so that the value fits a byte: \040 gives 0, 4 << 3 and 0,
      // which is 32, a blank. A backslash without three such digits is copied as it stands.
      if (p[0] >= '0' && p[0] <= '3' && p[1] >= '0' && p[1] <= '7' && p[2] >= '0' && p[2] <= '7') {
        out += static_cast<char>(((p[0] - '0') << 6) | ((p[1] - '0') << 3) | (p[2] - '0'));
        // The loop's own ++i takes the fourth character. Output is not scanned again, so \134040
        // becomes a backslash followed by the plain text 040.
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

}  // namespace

std::vector<std::string> sysfs_sg_names(const std::string& sysfs_root) {
  return numbered_entries(sysfs_root + "/class/scsi_generic", "sg");
}

std::string sysfs_name_of_dev(const std::string& sysfs_root, bool block, unsigned major,
                              unsigned minor) {
  std::string path = sysfs_root + (block ? "/dev/block/" : "/dev/char/") + std::to_string(major) +
                     ":" + std::to_string(minor);
  // The link is read, not followed: for 11:0 a target ending in /block/sr0 gives sr0.
  std::string name = last_component(link_target(path));
  return plain_name(name) ? name : "";
}

std::string sysfs_sg_of_block(const std::string& sysfs_root, const std::string& block) {
  if (!plain_name(block)) return "";
  auto names = numbered_entries(sysfs_root + "/block/" + block + "/device/scsi_generic", "sg");
  return names.empty() ? "" : names.front();
}

std::string sysfs_block_of_sg(const std::string& sysfs_root, const std::string& sg) {
  if (!plain_name(sg)) return "";
  std::string name = only_entry(sg_device_dir(sysfs_root, sg) + "/block");
  return plain_name(name) ? name : "";
}

int sysfs_device_type(const std::string& sysfs_root, const std::string& sg) {
  long type = -1;
  if (!plain_name(sg) || !read_number(sg_device_dir(sysfs_root, sg) + "/type", &type)) return -1;
  // The peripheral device type is a five-bit field, so a number outside 0 to 31 counts as unknown.
  return type >= 0 && type <= 0x1F ? static_cast<int>(type) : -1;
}

std::string sysfs_host_name(const std::string& sysfs_root, const std::string& sg) {
  if (!plain_name(sg)) return "";
  // The SCSI device is named host:channel:target:lun; its host is scsi_host/host<N>.
  std::string address = last_component(link_target(sg_device_dir(sysfs_root, sg)));
  // For 1:0:0:0 the colon is at index 1 and the host is "1", which leads to host1/proc_name below.
  size_t colon = address.find(':');
  if (colon == std::string::npos || colon == 0) return "";
  std::string host = address.substr(0, colon);
  if (host.find_first_not_of("0123456789") != std::string::npos) return "";
  std::string name;
  if (!read_line(sysfs_root + "/class/scsi_host/host" + host + "/proc_name", &name)) return "";
  return trimmed(name);
}

uint32_t sysfs_max_transfer_bytes(const std::string& sysfs_root, const std::string& block) {
  if (!plain_name(block)) return 0;
  std::string queue = sysfs_root + "/block/" + block + "/queue/";
  long hw_kb = 0, segments = 0;
  if (!read_number(queue + "max_hw_sectors_kb", &hw_kb) || hw_kb <= 0) return 0;
  uint64_t bytes = static_cast<uint64_t>(hw_kb) * 1024;
  // A user buffer is mapped page by page; each page may need a segment of its own.
  long page = sysconf(_SC_PAGESIZE);
  if (page <= 0) page = 4096;
  // The smaller limit wins: 120 KB is 122880 bytes, but 16 segments of 4096-byte pages carry only
  // 65536. Without a readable segment count the hardware limit stands alone.
  if (read_number(queue + "max_segments", &segments) && segments > 0)
    bytes =
        std::min<uint64_t>(bytes, static_cast<uint64_t>(segments) * static_cast<uint64_t>(page));
  return static_cast<uint32_t>(std::min<uint64_t>(bytes, 0xFFFFFFFFu));
}

bool sysfs_scsi_node(const std::string& sysfs_root, const std::string& sg, SysfsScsiNode* node) {
  if (!plain_name(sg)) return false;
  std::string dir = sg_device_dir(sysfs_root, sg);
  // access follows the device link, so a dangling one also counts as no node. Past this point a
  // fact that cannot be read just keeps its default and the call still succeeds.
  if (access(dir.c_str(), F_OK) != 0) return false;
  *node = SysfsScsiNode{};
  node->sg = sg;
  node->block = sysfs_block_of_sg(sysfs_root, sg);
  node->device_type = sysfs_device_type(sysfs_root, sg);
  std::string text;
  if (read_line(dir + "/vendor", &text)) node->vendor = trimmed(text);
  if (read_line(dir + "/model", &text)) node->model = trimmed(text);
  if (read_line(dir + "/rev", &text)) node->revision = trimmed(text);
  node->host = sysfs_host_name(sysfs_root, sg);
  if (!node->block.empty()) {
    std::string queue = sysfs_root + "/block/" + node->block + "/queue/";
    long kb = 0;
    if (read_number(queue + "max_hw_sectors_kb", &kb) && kb > 0)
      node->max_hw_sectors_kb = static_cast<uint32_t>(kb);
    if (read_number(queue + "max_sectors_kb", &kb) && kb > 0)
      node->max_sectors_kb = static_cast<uint32_t>(kb);
  }
  return true;
}

std::string sysfs_dev_number(const std::string& sysfs_root, const std::string& block) {
  std::string line;
  if (!plain_name(block) || !read_line(sysfs_root + "/block/" + block + "/dev", &line)) return "";
  unsigned major = 0, minor = 0;
  char extra = 0;
  // The %c catches anything after the minor number: "11:0" converts two items and passes, "11:0x"
  // converts three and is refused.
  if (std::sscanf(line.c_str(), "%u:%u%c", &major, &minor, &extra) != 2) return "";
  // Printing the parsed numbers again drops leading zeros, because mount_point_of compares this
  // string as text.
  return std::to_string(major) + ":" + std::to_string(minor);
}

std::string mount_point_of(const std::string& mountinfo_path, const std::string& dev_number,
                           const std::string& block) {
  FILE* f = std::fopen(mountinfo_path.c_str(), "re");
  if (!f) return "";
  std::string node = block.empty() ? "" : "/dev/" + block;
  std::string found;
  char* line = nullptr;
  size_t capacity = 0;
  while (found.empty() && getline(&line, &capacity, f) > 0) {
    // id parent major:minor root mount-point options [optional...] - type source options
    std::vector<std::string> fields;
    // Splitting must come before unescaping: a blank inside a mount point is still \040 here, so
    // it cannot break a field in two.
    for (char *save = nullptr, *t = strtok_r(line, " \n", &save); t;
         t = strtok_r(nullptr, " \n", &save))
      fields.emplace_back(t);
    // Guards both fields[4] and the search that starts at index 5.
    if (fields.size() < 5) continue;
    bool same = !dev_number.empty() && fields[2] == dev_number;
    // The number of optional fields varies, so the source is found from the dash. In "36 25 11:0 /
    // /media/disc ro - iso9660 /dev/sr0 ro" the dash is field 6 and the source field 8. Without a
    // dash the distance to the end is 0 and the source test is skipped.
    auto dash = std::find(fields.begin() + 5, fields.end(), std::string("-"));
    if (!same && !node.empty() && fields.end() - dash > 2 && unescaped(*(dash + 2)) == node)
      same = true;
    if (same) found = unescaped(fields[4]);
  }
  // getline allocates and grows this one buffer across all rounds, so it is freed once, after the
  // loop.
  std::free(line);
  std::fclose(f);
  return found;
}

bool sysfs_read_events_poll(const std::string& sysfs_root, const std::string& block, long* value) {
  return plain_name(block) &&
         read_number(sysfs_root + "/block/" + block + "/events_poll_msecs", value);
}

bool sysfs_write_events_poll(const std::string& sysfs_root, const std::string& block, long value) {
  if (!plain_name(block)) return false;
  FILE* f = std::fopen((sysfs_root + "/block/" + block + "/events_poll_msecs").c_str(), "we");
  if (!f) return false;
  bool ok = std::fprintf(f, "%ld\n", value) > 0;
  // The text is buffered until fclose, so a value the kernel refuses shows up only in its result.
  // fclose stands first in the condition so that the file is closed even when fprintf failed.
  ok = std::fclose(f) == 0 && ok;
  return ok;
}
