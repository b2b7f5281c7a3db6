// browser_settings_fuzz.cpp - arbitrary bytes as the home's configuration
// file read by the browser-store module: the store settings
// (BrowserStore0, BrowserStore1 of [Solvanta CertMgr]), the database place
// each gives, and the nickname made from a name.
//
// The module is a run-time module; its store code is compiled straight
// into this program. No NSS database is opened: the checks stop before
// (an empty certificate is never looked up).
//
// Checks: store 1 exists exactly when its setting is not empty; store 0
// is the setting, or the default database under $HOME; a place that
// splits gives an absolute folder without trailing '/' and a known type
// prefix, and gives the whole setting back; nicknames hold no ':' and no
// control characters.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "../modules/browser/nss_store.cpp"
#include "fuzz_home.h"

namespace {

using qnt::fuzz::Check;
namespace br = qnt::browser;

void Place(const br::StorePlace &place) {
    std::optional<br::DbLocation> loc = br::ParseLocation(place.config);
    Check(br::FindInStore(place, {}) == br::StoreResult::kUnreadable, "empty certificate found");
    if (!loc) return;
    Check(loc->prefix.empty() || loc->prefix == "sql:" || loc->prefix == "dbm:", "prefix");
    Check(!loc->dir.empty() && loc->dir[0] == '/', "relative folder");
    Check(loc->dir == "/" || loc->dir.back() != '/', "trailing slash");
    Check(loc->dir.find('\0') == std::string::npos, "NUL in folder");
    std::string back = loc->prefix + loc->dir;
    Check(place.config.compare(0, back.size(), back) == 0, "folder is not the setting's");
    for (size_t i = back.size(); i < place.config.size(); ++i)
        Check(place.config[i] == '/', "setting cut");
}

void Nickname(std::string_view name) {
    for (char c : br::NicknameBase(name, "")) {
        auto u = static_cast<unsigned char>(c);
        Check(c != ':' && u >= 0x20 && u != 0x7f, "nickname character");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const std::string home = [] {
        const std::string &dir = qnt::fuzz::Home();
        setenv("HOME", dir.c_str(), 1);
        return dir;
    }();
    if (size > 64 * 1024) return 0;
    std::string_view text(reinterpret_cast<const char *>(data), size);
    Check(qnt::fuzz::WriteRaw(home + "/" + qnt::kConfigIniName, text), "configuration written");
    qnt::IniDocument doc = qnt::IniDocument::Parse(text);
    for (int store = 0; store < 2; ++store) {
        std::optional<std::string> setting = doc.Find(qnt::kCertMgrSection, br::kStoreKeys[store]);
        std::optional<br::StorePlace> place = br::StoreFor(store);
        const bool set = setting && !setting->empty();
        if (store == 1) Check(place.has_value() == set, "store 1 present");
        if (!place) continue;
        if (set) {
            Check(place->config == *setting && !place->is_default, "store setting");
        } else {
            Check(place->is_default && place->config == "sql:" + home + "/.pki/nssdb", "default");
        }
        Place(*place);
        Nickname(place->config);
    }
    Check(!br::StoreFor(2) && !br::StoreFor(-1), "unknown store");
    Nickname(text);
    return 0;
}
