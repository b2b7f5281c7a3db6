// ini_fuzz.cpp - arbitrary bytes as an INI file: parse, look up, edit,
// write to a temporary copy, and read the card configuration from them.
//
// Checks: parsing and serialising give the input back byte for byte; a key
// that Set accepts is found with the same value after serialising and
// parsing again; a file write followed by a read agrees with the in-memory
// edit.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>
#include <optional>
#include <string_view>

#include "platform/ini.h"
#include "qnt.h"

namespace {

void Check(bool ok, const char *what) {
    if (!ok) {
        std::fprintf(stderr, "ini_fuzz: %s\n", what);
        std::abort();
    }
}

std::string g_workDir;

void RemoveWorkDir() {
    if (g_workDir.empty()) return;
    unlink((g_workDir + "/SolvantaQNTConfig.ini").c_str());
    rmdir(g_workDir.c_str());
}

const std::string &WorkDir() {
    static const std::string dir = [] {
        std::string tmpl = (access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp");
        tmpl += "/qnt-ini-fuzz-XXXXXX";
        Check(mkdtemp(&tmpl[0]) != nullptr, "mkdtemp");
        g_workDir = tmpl;
        setenv("QNT_HOME", tmpl.c_str(), 1);
        std::atexit(RemoveWorkDir);
        return tmpl;
    }();
    return dir;
}

bool WriteRaw(const std::string &path, std::string_view bytes) {
    FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

void ReadKeys(const qnt::IniDocument &doc) {
    static const char *const kPairs[][2] = {
        {"Solvanta CertMgr", "ICCardNums"}, {"ICCard Info", "1"}, {"1", "Card lib"},
        {"1", "Total supported reader"},    {"S", "k"},           {"", ""},
    };
    for (const auto &p : kPairs) {
        std::string small = doc.GetString(p[0], p[1], "def ", 4);
        Check(small.size() <= 3, "GetString exceeded its size");
        (void)doc.GetInt(p[0], p[1], 7);
    }
}

// The value Set stores reads back unchanged when it has no blanks or
// quotes at its ends.
bool Plain(std::string_view v) {
    if (v.empty()) return true;
    auto edge = [](char c) { return std::strchr(" \t\r\n\v\f\"'", c) != nullptr; };
    return !edge(v.front()) && !edge(v.back());
}

void EditAndReparse(qnt::IniDocument doc, std::string_view section, std::string_view value) {
    if (!doc.Set(section, "k", value)) return;
    std::optional<std::string> here = doc.Find(section, "k");
    Check(here.has_value(), "key missing after Set");
    if (Plain(value)) Check(*here == value, "Set value differs");
    qnt::IniDocument again = qnt::IniDocument::Parse(doc.Serialize());
    Check(again.Find(section, "k") == here, "value differs after reparse");
}

void CardExports() {
    static unsigned char ids[256];
    static char names[256 * QNT_CARD_NAME_SLOT];
    int count = 0;
    QNT_PKI_GetICCardList(0, &count, ids, names);
    Check(count >= 0 && count <= 255, "card count");
    QNT_PKI_GetCardReaderList(&count, ids, names);
    Check(count >= 0 && count <= 255, "reader count");
    ICCardDescription d;
    QNT_PKI_GetICCardDescription(1, &d);
    Check(d.readerCount <= QNT_CARD_MAX_READERS, "reader count in description");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view bytes(reinterpret_cast<const char *>(data), size);
    qnt::IniDocument doc = qnt::IniDocument::Parse(bytes);
    Check(doc.Serialize() == bytes, "parse/serialise is not the identity");
    ReadKeys(doc);

    // Section and value for the edit come from the input's last bytes.
    std::string_view tail = bytes.substr(size > 24 ? size - 24 : 0);
    std::string_view section = tail.substr(0, tail.size() / 2);
    std::string_view value = tail.substr(tail.size() / 2);
    EditAndReparse(doc, "S", value);
    EditAndReparse(doc, section, "v");

    // The same through a file, and the card exports on it.
    const std::string file = WorkDir() + "/SolvantaQNTConfig.ini";
    if (!WriteRaw(file, bytes)) return 0;
    CardExports();
    if (qnt::IniWriteString(file.c_str(), "S", "k", "written") != 0) {
        char buf[16];
        qnt::IniGetString(file.c_str(), "S", "k", "", buf, sizeof buf);
        Check(std::strcmp(buf, "written") == 0, "file write did not read back");
    }
    return 0;
}
