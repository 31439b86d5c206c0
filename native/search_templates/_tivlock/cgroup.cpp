// The memory limit of the process's control groups: the host's memory is not
// the process's to use when a limit on its group, or on an ancestor of it,
// is lower (cgroup v2 "memory.max", cgroup v1 "memory.limit_in_bytes").
#include "tivlock.hpp"

#include <algorithm>
#include <charconv>
#include <climits>
#include <optional>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace tivlock {
using namespace zn;

namespace {

// One hierarchy that controls the process's memory: the directory of the
// process's group and the mount point of the hierarchy, where the walk up
// through the group's ancestors ends.
struct Hierarchy {
    bool v2;
    std::string group;
    std::string mount_point;
};

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
        size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) return parts;
        start = end + 1;
    }
}

std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> out;
    for (std::string_view line : split(text, '\n'))
        if (!line.empty()) out.push_back(line);
    return out;
}

// A mountinfo field with its octal escapes ("\040" for a blank) decoded.
std::string unescape(std::string_view field) {
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            std::string_view digits = field.substr(i + 1, 3);
            if (digits.find_first_not_of("01234567") == std::string_view::npos) {
                out.push_back(static_cast<char>(((digits[0] - '0') << 6) | ((digits[1] - '0') << 3) | (digits[2] - '0')));
                i += 3;
                continue;
            }
        }
        out.push_back(field[i]);
    }
    return out;
}

bool has_option(std::string_view options, std::string_view name) {
    for (std::string_view option : split(options, ','))
        if (option == name) return true;
    return false;
}

// The group directory under a hierarchy mounted at `mount_point` whose root
// is `root`: the group's path made relative to that root. A group outside
// the mount's root (seen from another namespace) is taken as the mount
// point's group.
std::string group_directory(std::string_view group_path, std::string_view root, std::string_view mount_point) {
    std::string_view relative = group_path;
    if (root != "/") {
        if (relative.substr(0, root.size()) == root &&
            (relative.size() == root.size() || relative[root.size()] == '/'))
            relative.remove_prefix(root.size());
        else
            relative = {};
    }
    while (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
    // A group above the namespace's root ("/../x") is not below the mount.
    for (std::string_view part : split(relative, '/'))
        if (part == "..") relative = {};
    std::string out(mount_point);
    if (!relative.empty()) {
        if (out.empty() || out.back() != '/') out.push_back('/');
        out.append(relative);
    }
    return out;
}

// The hierarchies of the process that hold a memory controller: the cgroup
// v2 one, and the cgroup v1 one mounted with "memory".
std::vector<Hierarchy> memory_hierarchies() {
    std::string cgroup_text, mountinfo_text;
    if (!read_whole_file(fs_bytes(current("_PROC_SELF_CGROUP")), cgroup_text)) return {};
    if (!read_whole_file(fs_bytes(current("_PROC_SELF_MOUNTINFO")), mountinfo_text)) return {};

    // "hierarchy-id:controllers:path"; v2 is "0::path".
    std::optional<std::string> v2_path, v1_path;
    for (std::string_view line : lines(cgroup_text)) {
        size_t first = line.find(':');
        size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
        if (second == std::string_view::npos) continue;
        std::string_view id = line.substr(0, first), controllers = line.substr(first + 1, second - first - 1);
        std::string path(line.substr(second + 1));
        if (id == "0" && controllers.empty()) {
            if (!v2_path) v2_path = path;
        } else if (has_option(controllers, "memory")) {
            if (!v1_path) v1_path = path;
        }
    }

    // "id parent major:minor root mount-point options [optional...] - type source super-options"
    std::vector<Hierarchy> found;
    bool have_v2 = false, have_v1 = false;
    for (std::string_view line : lines(mountinfo_text)) {
        std::vector<std::string_view> fields = split(line, ' ');
        size_t dash = 0;
        while (dash < fields.size() && fields[dash] != "-") ++dash;
        if (dash < 6 || dash + 3 >= fields.size()) continue;
        std::string_view type = fields[dash + 1], super_options = fields[dash + 3];
        std::string root = unescape(fields[3]), mount_point = unescape(fields[4]);
        if (type == "cgroup2" && v2_path && !have_v2) {
            found.push_back(Hierarchy{true, group_directory(*v2_path, root, mount_point), mount_point});
            have_v2 = true;
        } else if (type == "cgroup" && v1_path && !have_v1 && has_option(super_options, "memory")) {
            found.push_back(Hierarchy{false, group_directory(*v1_path, root, mount_point), mount_point});
            have_v1 = true;
        }
    }
    return found;
}

// The first line of a control file as a number of bytes; "max" and anything
// that is no whole number give nothing.
std::optional<unsigned long long> number_file(const std::string& path) {
    std::string text;
    if (!read_whole_file(path, text)) return std::nullopt;
    std::string_view value(text);
    size_t end = value.find_first_of(" \t\r\n");
    if (end != std::string_view::npos) value = value.substr(0, end);
    unsigned long long n = 0;
    auto r = std::from_chars(value.data(), value.data() + value.size(), n);
    if (value.empty() || r.ec != std::errc() || r.ptr != value.data() + value.size()) return std::nullopt;
    return n;
}

// cgroup v1 reports "no limit" as the largest page-aligned counter value.
unsigned long long v1_unlimited() {
    long page = sysconf(_SC_PAGESIZE);
    unsigned long long size = page > 0 ? static_cast<unsigned long long>(page) : 4096ULL;
    return static_cast<unsigned long long>(LLONG_MAX) / size * size;
}

struct GroupMemory {
    unsigned long long limit;
    std::optional<unsigned long long> usage;
};

// The limits set on the group and each of its ancestors up to the
// hierarchy's mount point, with each limited group's current use.
std::vector<GroupMemory> limited_groups() {
    std::vector<GroupMemory> out;
    unsigned long long unlimited = v1_unlimited();
    for (const Hierarchy& h : memory_hierarchies()) {
        const char* limit_name = h.v2 ? "/memory.max" : "/memory.limit_in_bytes";
        const char* usage_name = h.v2 ? "/memory.current" : "/memory.usage_in_bytes";
        std::string directory = h.group;
        for (;;) {
            std::optional<unsigned long long> limit = number_file(directory + limit_name);
            if (limit && (h.v2 || *limit < unlimited)) out.push_back(GroupMemory{*limit, number_file(directory + usage_name)});
            // The mount point is the hierarchy's root group: the last one.
            if (directory.size() <= h.mount_point.size()) break;
            size_t slash = directory.rfind('/');
            if (slash == std::string::npos) break;
            directory.resize(std::max(slash, h.mount_point.size()));
        }
    }
    return out;
}

py::object cgroup_memory_limit_bytes() {
    std::optional<unsigned long long> smallest;
    for (const GroupMemory& g : limited_groups())
        if (!smallest || g.limit < *smallest) smallest = g.limit;
    if (!smallest) return py::none();
    return py::int_(*smallest);
}

py::object cgroup_memory_available_bytes() {
    // What each limited group still has room for: its limit less its use
    // (none less than nothing); the tightest one bounds the process.
    std::optional<unsigned long long> smallest;
    for (const GroupMemory& g : limited_groups()) {
        unsigned long long used = g.usage.value_or(0);
        unsigned long long room = used < g.limit ? g.limit - used : 0;
        if (!smallest || room < *smallest) smallest = room;
    }
    if (!smallest) return py::none();
    return py::int_(*smallest);
}

}  // namespace

void define_cgroup(py::module_& m) {
    const zn::Annotations t(m);

    def(m, "_cgroup_memory_limit_bytes", Signature{}.returns(t("int | None")),
        [](Args&) { return cgroup_memory_limit_bytes(); },
        "The smallest memory limit set on the process's control group and its\n"
        "ancestors (cgroup v2 memory.max, cgroup v1 memory.limit_in_bytes), or None.");

    def(m, "_cgroup_memory_available_bytes", Signature{}.returns(t("int | None")),
        [](Args&) { return cgroup_memory_available_bytes(); },
        "The least room left under any of those limits (the limit less the\n"
        "group's current use, at least 0), or None when no limit is set.");
}

}  // namespace tivlock
