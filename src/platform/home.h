// home.h - where this user's qnt files live.
//
// The home is the folder named by QNT_HOME, else ~/.qnt. It holds the card
// configuration "SolvantaQNTConfig.ini", the embedded certificate database,
// the ODBC data source files, the registry store and the env file that
// `qnt init` writes.
#ifndef QNT_PLATFORM_HOME_H
#define QNT_PLATFORM_HOME_H

#include <string>

namespace qnt {

// HomeDir returns the home folder without a trailing '/'. It is not
// created here; `qnt init` does that.
std::string HomeDir();

// HomePath joins |name| onto the home folder.
std::string HomePath(const std::string &name);

// Names of the files inside the home.
constexpr const char *kConfigIniName = "SolvantaQNTConfig.ini";
constexpr const char *kOdbcIniName = "odbc.ini";
constexpr const char *kOdbcInstIniName = "odbcinst.ini";
constexpr const char *kEmbeddedDbName = "certdb.sqlite";
constexpr const char *kRegistryDirName = "registry";
constexpr const char *kEnvFileName = "env";

// The section of kConfigIniName that holds the library's own settings.
constexpr const char *kCertMgrSection = "Solvanta CertMgr";

// UseHomeDataSources points unixODBC at the home's data source files
// (ODBCINI and ODBCSYSINI) when the caller's environment names none and
// the home has an odbc.ini. Called before an ODBC environment is made.
void UseHomeDataSources();

}  // namespace qnt

#endif
