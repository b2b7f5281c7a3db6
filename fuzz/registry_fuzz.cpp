// registry_fuzz.cpp - arbitrary bytes through the registry store: key path
// and value names as callers hand them (container names end up there), a
// value's bytes, and a key container's registry record read from them.
//
// Input: key path, value name and value bytes separated by the first two
// 0x00 bytes (missing parts are empty).
//
// Checks: a name the store accepts maps to a file inside
// <home>/registry, never beside or above it; a value set reads back byte
// for byte (the length asked first, then too small a buffer refused
// without a copy), and is gone after deletion; a container record that
// reads is written back unchanged by a write that keeps every field, and
// reads the same afterwards.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_home.h"
#include "platform/registry.h"
#include "store/container_registry.h"

namespace {

using qnt::fuzz::Check;

// Next cuts |*in| at the first zero byte.
std::string_view Next(std::string_view *in) {
    size_t zero = in->find('\0');
    std::string_view part = in->substr(0, zero);
    in->remove_prefix(zero == std::string_view::npos ? in->size() : zero + 1);
    return part;
}

bool Inside(const std::string &path, const std::string &root) {
    if (path.compare(0, root.size(), root) != 0) return false;
    std::string rest = "/" + path.substr(root.size()) + "/";
    return rest.find("/../") == std::string::npos && rest.find("/./") == std::string::npos &&
           rest.find("//") == std::string::npos;
}

void Value(std::string_view key, std::string_view name, std::string_view data) {
    const std::string path = qnt::RegistryPath(key, name);
    if (path.empty()) {
        size_t size = 0;
        Check(qnt::RegistrySetValue(key, name, data.data(), data.size()) == qnt::RegStatus::kBadName,
              "refused name stored");
        Check(qnt::RegistryGetValue(key, name, nullptr, &size) == qnt::RegStatus::kBadName,
              "refused name read");
        return;
    }
    Check(Inside(path, qnt::fuzz::Home() + "/registry/"), "value outside the registry");
    qnt::RegStatus set = qnt::RegistrySetValue(key, name, data.data(), data.size());
    if (data.size() > qnt::kRegistryMaxValueSize) {
        Check(set == qnt::RegStatus::kTooLarge, "large value stored");
        return;
    }
    if (set != qnt::RegStatus::kOk) return;  // e.g. a key part that is a value file already
    size_t size = 0;
    Check(qnt::RegistryGetValue(key, name, nullptr, &size) == qnt::RegStatus::kOk &&
              size == data.size(),
          "value length");
    std::vector<char> buf(data.size() + 1, '\x5A');
    if (!data.empty()) {
        size = data.size() - 1;
        Check(qnt::RegistryGetValue(key, name, buf.data(), &size) == qnt::RegStatus::kMoreData &&
                  size == data.size() && buf[0] == '\x5A',
              "short buffer");
    }
    size = buf.size();
    Check(qnt::RegistryGetValue(key, name, buf.data(), &size) == qnt::RegStatus::kOk &&
              std::string_view(buf.data(), size) == data,
          "value differs");
    Check(qnt::RegistryDeleteValue(key, name) == qnt::RegStatus::kOk, "value deleted");
    Check(qnt::RegistryGetValue(key, name, nullptr, &size) == qnt::RegStatus::kValueMissing,
          "deleted value still there");
}

bool Same(const qnt::ContainerValue &a, const qnt::ContainerValue &b) {
    return a.field1 == b.field1 && a.field2 == b.field2 && a.field3 == b.field3 &&
           a.password == b.password && a.library == b.library && a.key == b.key;
}

void Container(std::string_view record) {
    if (record.size() > qnt::kRegistryMaxValueSize) return;
    Check(qnt::RegistrySetValue(qnt::kCspRegistryKey, "VK_fuzz", record.data(), record.size()) ==
              qnt::RegStatus::kOk,
          "record stored");
    qnt::ContainerValue first;
    const int rc = qnt::ContainerRegistryRead("fuzz", &first);
    Check(rc == qnt::kContainerValueRead || rc == qnt::kContainerValueUnreadable,
          "stored record reads as missing");
    if (rc != qnt::kContainerValueRead) return;
    if (qnt::ContainerRegistryWrite("fuzz", -1, -1, -1, nullptr, nullptr, nullptr, 0) !=
        qnt::kContainerValueWritten)
        return;  // e.g. a library name the writer refuses
    qnt::ContainerValue again;
    Check(qnt::ContainerRegistryRead("fuzz", &again) == qnt::kContainerValueRead,
          "rewritten record does not read");
    Check(Same(first, again), "rewritten record differs");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    qnt::fuzz::Home();
    std::string_view in(reinterpret_cast<const char *>(data), size);
    Container(in);
    std::string_view key = Next(&in), name = Next(&in);
    Value(key, name, in);
    return 0;
}
