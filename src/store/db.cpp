// db.cpp - connections to CertDB (each call borrows one of the kept
// connections of the process), bound-parameter statements and column
// readers.
#include "store/db.h"

#include <pthread.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <climits>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "asn1/errlog.h"
#include "platform/home.h"
#include "platform/ini.h"

namespace qnt {

namespace {

bool Succeeded(SQLRETURN rc) { return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO; }

// Set when a failure on this thread came from another connection's lock;
// RunWriteTransaction clears it before each try and reads it after.
thread_local bool t_lockSeen = false;

// SQLite result codes the SQLite ODBC driver reports as the native error
// (the low byte: extended codes such as a stale WAL snapshot keep it).
constexpr SQLINTEGER kSqliteBusy = 5;
constexpr SQLINTEGER kSqliteLocked = 6;

// IsLockDiagnostic tells whether one diagnostic record says the database
// is held by another connection: SQLite's busy or locked database (native
// code, or the driver's message text), or PostgreSQL's serialization
// failure, deadlock and unavailable lock (SQLSTATE, passed on by psqlODBC).
bool IsLockDiagnostic(const char *state, SQLINTEGER native, const char *message) {
    for (const char *lockState : {"40001", "40P01", "55P03"}) {
        if (std::strcmp(state, lockState) == 0) return true;
    }
    // The SQLite driver reports a failed step as the general error with
    // SQLite's result code as the native error; other drivers use small
    // native numbers of their own, so the number counts only with that
    // state.
    const SQLINTEGER primary = native & 0xFF;
    const bool generalError = std::strcmp(state, "HY000") == 0 || std::strcmp(state, "S1000") == 0;
    if (generalError && (primary == kSqliteBusy || primary == kSqliteLocked)) return true;
    return std::strstr(message, "database is locked") != nullptr ||
           std::strstr(message, "database table is locked") != nullptr;
}

// Set when a failure on this thread lost the link to the server;
// RunWriteTransaction clears it before each try and reads it after.
thread_local bool t_linkLost = false;

// IsLinkLostState tells whether a SQLSTATE says the connection itself is
// gone: class 08 (connection exceptions), or PostgreSQL's ending of the
// session (57P01 administrator command, 57P02 crash of another backend,
// 57P03 server starting or stopping).
bool IsLinkLostState(const char *state) {
    if (state[0] == '0' && state[1] == '8') return true;
    for (const char *ended : {"57P01", "57P02", "57P03"}) {
        if (std::strcmp(state, ended) == 0) return true;
    }
    return false;
}

// IsNotAppliedReport tells whether a diagnostic shows that the failed
// statement cannot have taken effect on the server:
// - the server ended the session (its SQLSTATE as above, or psqlODBC's
//   general error carrying the server's FATAL text): the session's open
//   work is rolled back, and a kept connection's session usually ended
//   while it was idle, before the statement was sent;
// - psqlODBC failed while preparing the parameters, before it asked the
//   server to execute anything.
bool IsNotAppliedReport(const char *state, const char *message) {
    if (std::strncmp(state, "57P0", 4) == 0) return true;
    for (const char *text : {"terminating connection due to",
                             "terminating connection because of crash",
                             "Error while preparing parameters"}) {
        if (std::strstr(message, text) != nullptr) return true;
    }
    return false;
}

// What the diagnostic records of one failed call say.
struct FailureCause {
    bool lock = false;        // another connection's lock
    bool linkLost = false;    // the connection is gone
    bool notApplied = false;  // the statement cannot have taken effect
};

// ReadFailureCause reads the diagnostic records of a failed call on
// |handle|, and notes a lock in t_lockSeen and a lost link in t_linkLost.
FailureCause ReadFailureCause(SQLSMALLINT type, SQLHANDLE handle) {
    FailureCause cause;
    for (SQLSMALLINT record = 1;; ++record) {
        SQLCHAR state[6] = {};
        SQLINTEGER native = 0;
        SQLCHAR message[512] = {};
        SQLSMALLINT length = 0;
        if (!Succeeded(SQLGetDiagRec(type, handle, record, state, &native, message,
                                     sizeof message, &length))) {
            break;
        }
        const char *stateText = reinterpret_cast<const char *>(state);
        const char *messageText = reinterpret_cast<const char *>(message);
        cause.lock = cause.lock || IsLockDiagnostic(stateText, native, messageText);
        cause.linkLost = cause.linkLost || IsLinkLostState(stateText);
        cause.notApplied = cause.notApplied || IsNotAppliedReport(stateText, messageText);
    }
    if (cause.lock) t_lockSeen = true;
    if (cause.linkLost) t_linkLost = true;
    return cause;
}

// NoteFailure is ReadFailureCause for a caller that needs only the notes.
void NoteFailure(SQLSMALLINT type, SQLHANDLE handle) {
    static_cast<void>(ReadFailureCause(type, handle));
}

}  // namespace

// ---- kept connections

// KeptConnection is one connection of the kept set, with what decides
// whether it may be kept after a call.
struct KeptConnection {
    DbHandle handle{};
    std::string key;  // DataSourceKey when it was opened
    pid_t pid = 0;    // process that opened it
    bool connected = false;
    bool broken = false;         // link lost, or state unknown: close it
    bool inTransaction = false;  // autocommit is off
    int statements = 0;          // Statement objects alive on it
    std::chrono::steady_clock::time_point idleSince;  // when it was last given back
};

namespace {

// At most this many idle connections are kept; more are closed when given
// back. Each thread that is in a store call at once needs one.
constexpr std::size_t kMaxIdle = 8;

// Connections borrowed by this thread and not yet given back (a call may
// nest a second one, e.g. a helper run under another's connection).
// Statement and Transaction find theirs here by handle.
thread_local std::vector<KeptConnection *> t_borrowed;

KeptConnection *Borrowed(SQLHDBC dbc) {
    if (dbc == SQL_NULL_HDBC) return nullptr;
    for (KeptConnection *kept : t_borrowed) {
        if (kept->handle.dbc == dbc) return kept;
    }
    return nullptr;
}

// ConnectionDead asks the driver whether it found the link of |dbc|
// broken; a driver without the attribute counts as not.
bool ConnectionDead(SQLHDBC dbc) {
    SQLUINTEGER dead = SQL_CD_FALSE;
    return Succeeded(SQLGetConnectAttr(dbc, SQL_ATTR_CONNECTION_DEAD, &dead, 0, nullptr)) &&
           dead == SQL_CD_TRUE;
}

// NoteStatementFailure is ReadFailureCause for a failed call on |handle|,
// which works on connection |dbc|: a lost link also marks the connection
// borrowed with |dbc|, so that it is closed rather than kept.
FailureCause NoteStatementFailure(SQLSMALLINT type, SQLHANDLE handle, SQLHDBC dbc) {
    FailureCause cause = ReadFailureCause(type, handle);
    KeptConnection *kept = Borrowed(dbc);
    if (kept == nullptr) return cause;
    // psqlODBC reports a lost link as a general error (HY000); it knows
    // the link is gone, though, and says so through the dead-connection
    // attribute, a local check without a round trip.
    if (!cause.linkLost && ConnectionDead(dbc)) {
        cause.linkLost = true;
        t_linkLost = true;
    }
    if (cause.linkLost) kept->broken = true;
    return cause;
}

void NoteCommitFailure(SQLHDBC dbc) {
    static_cast<void>(NoteStatementFailure(SQL_HANDLE_DBC, dbc, dbc));
}

// FetchOnConnection fetches the next row of |stmt|, a statement on |dbc|
// (null when not a kept connection).
FetchResult FetchOnConnection(SQLHSTMT stmt, SQLHDBC dbc) {
    SQLRETURN rc = SQLFetch(stmt);
    if (Succeeded(rc)) return FetchResult::kRow;
    if (rc == SQL_NO_DATA) return FetchResult::kNoRow;
    static_cast<void>(NoteStatementFailure(SQL_HANDLE_STMT, stmt, dbc));
    return FetchResult::kError;
}

void AppendNumber(std::string *out, unsigned long long n) {
    char digits[24];
    const std::to_chars_result end = std::to_chars(digits, digits + sizeof digits, n);
    out->append(digits, end.ptr);
}

// FileStamp is what identifies one version of a file: device, inode, size
// and modification time; "-" when it does not exist.
std::string FileStamp(const char *path) {
    struct stat st;
    if (stat(path, &st) != 0) return "-";
    std::string stamp;
    for (unsigned long long n :
         {static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino),
          static_cast<unsigned long long>(st.st_size),
          static_cast<unsigned long long>(st.st_mtim.tv_sec),
          static_cast<unsigned long long>(st.st_mtim.tv_nsec)}) {
        AppendNumber(&stamp, n);
        stamp.push_back(':');
    }
    return stamp;
}

// How long a thread reuses the stamp it took of the user odbc.ini. A stat
// on every call costs a SQLite lookup about a fifth of its time; an edit
// in place still reaches the calls that start this long after it. A new
// file name, as with a new home, counts at once.
constexpr std::chrono::milliseconds kStampReuse{kIniRecheckMillis};

// MentionsNoCase tells whether |text| holds |word| (lower case), in any
// case: drivers differ in how they capitalise their own names.
bool MentionsNoCase(std::string_view text, std::string_view word) {
    std::string lower(text);
    for (char &c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower.find(word) != std::string::npos;
}

// SqliteDatabaseFile returns the database file the CertDB entry of the
// odbc.ini at |iniPath| names when its driver is SQLite's, else "".
std::string SqliteDatabaseFile(const char *iniPath) {
    char driver[512] = {};
    char database[4096] = {};
    IniGetString(iniPath, kDataSourceName, "Driver", "", driver, sizeof driver);
    if (!MentionsNoCase(driver, "sqlite")) return std::string();
    IniGetString(iniPath, kDataSourceName, "Database", "", database, sizeof database);
    return database;
}

// FileIdentity is the device and inode of |path| ("-" when it does not
// exist): a database file deleted and made anew under the same name is
// another file, which a kept connection would not see.
std::string FileIdentity(const std::string &path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return "-";
    std::string identity;
    AppendNumber(&identity, static_cast<unsigned long long>(st.st_dev));
    identity.push_back(':');
    AppendNumber(&identity, static_cast<unsigned long long>(st.st_ino));
    return identity;
}

// The data source epoch: ForgetKeptConnections advances it, and every key
// carries it, so no connection of an earlier epoch serves another call.
std::atomic<unsigned long long> g_dataSourceEpoch{0};

// The stamp a thread took last: of which odbc.ini, when, in which epoch.
struct IniStamp {
    std::string path, stamp, database;
    unsigned long long epoch = 0;
    std::chrono::steady_clock::time_point takenAt;
};
thread_local IniStamp t_stamp;

// The database part of a stamp when the SQLite database file is missing.
const char kNoDatabaseFile[] = "\n-";

// AppendIniStamp appends the stamp of the user odbc.ini at |path| and, for
// a SQLite data source, the identity of its database file. Both are taken
// anew when the thread's last ones are older than kStampReuse, of another
// file or of an earlier epoch. A stat on every call would cost a SQLite
// lookup about a fifth of its time; a database file replaced by another
// program is seen by the calls that start kStampReuse after it, and one
// the library makes itself (QNT_PrepareDatabase) at once.
void AppendIniStamp(std::string *key, const char *path, unsigned long long epoch) {
    const auto now = std::chrono::steady_clock::now();
    IniStamp &last = t_stamp;
    if (last.path != path || now - last.takenAt >= kStampReuse || last.epoch != epoch) {
        last.path.assign(path);
        last.stamp = FileStamp(path);
        const std::string database = SqliteDatabaseFile(path);
        last.database = database.empty() ? std::string() : "\n" + FileIdentity(database);
        last.epoch = epoch;
        last.takenAt = now;
    }
    key->append(last.stamp);
    key->append(last.database);
}

// StampMissesDatabase tells whether the thread's last stamp found the
// SQLite database file missing; ForgetStamp makes the next key stat anew.
bool StampMissesDatabase() { return t_stamp.database == kNoDatabaseFile; }
void ForgetStamp() { t_stamp.path.clear(); }

// DataSourceKey fills |key| with what a new connection would reach: the
// settings unixODBC finds the data source by (the user and system
// odbc.ini, the search mode, the home) and the version of the user
// odbc.ini. A kept connection serves a call only while the key is the one
// it was opened under, so a new home takes effect on the next call and an
// edited odbc.ini soon after (kStampReuse). Called on every borrow: it
// reuses the caller's buffers.
void DataSourceKey(std::string *key, std::string *userIni) {
    UseHomeDataSources();
    const unsigned long long epoch = g_dataSourceEpoch.load(std::memory_order_acquire);
    key->assign(kDataSourceName);
    key->push_back('\n');
    AppendNumber(key, epoch);
    for (const char *name : {"ODBCINI", "ODBCSYSINI", "ODBCSEARCH", "HOME", "QNT_HOME"}) {
        const char *value = std::getenv(name);
        key->push_back('\n');
        // An unset variable differs from an empty one.
        if (value != nullptr) key->append(value).push_back('=');
    }
    key->push_back('\n');
    const char *ini = std::getenv("ODBCINI");
    const char *home = std::getenv("HOME");
    if (ini != nullptr) {
        AppendIniStamp(key, ini, epoch);
    } else if (home != nullptr) {
        userIni->assign(home).append("/.odbc.ini");
        AppendIniStamp(key, userIni->c_str(), epoch);
    }
}

// CloseKept ends a connection of this process and frees it.
void CloseKept(KeptConnection *kept) {
    static_cast<void>(DbRelease(&kept->handle));
    delete kept;
}

// KeptSet is the per-process set of idle connections. It is made once and
// never destroyed (a static destroyed during exit could outlive the
// drivers); its idle connections are closed by an exit handler instead.
class KeptSet {
 public:
    static KeptSet &Get();

    // pid is the process the set belongs to, without a system call.
    pid_t pid() const { return pid_.load(std::memory_order_relaxed); }

    // Take hands out an idle connection opened under |key|, or null. When
    // |key| is not the set's, the idle connections of the old one are
    // closed first.
    std::unique_ptr<KeptConnection> Take(const std::string &key);
    // UseKey makes |key| the set's, closing idle connections of another.
    void UseKey(const std::string &key);
    // Give keeps |kept| when it may serve another call; else closes it (or
    // forgets it, when it belongs to the parent of this process).
    void Give(std::unique_ptr<KeptConnection> kept);
    // CloseAll closes the idle connections and stops keeping new ones.
    void CloseAll();

 private:
    KeptSet() : pid_(getpid()) {}
    bool Keepable(const KeptConnection &kept) const;
    // SwitchKeyLocked makes |key| the set's, moving the idle connections
    // of another key to |stale| (to be closed outside the lock).
    void SwitchKeyLocked(const std::string &key,
                         std::vector<std::unique_ptr<KeptConnection>> *stale);

    // fork() copies the set with its lock; the lock is held across the
    // fork so that a child never starts with it taken by a thread it does
    // not have. The child then forgets the parent's connections.
    static void LockForFork() { Get().mutex_.lock(); }
    static void UnlockInParent() { Get().mutex_.unlock(); }
    static void ForgetInChild();
    static void CloseAllAtExit() { Get().CloseAll(); }

    std::mutex mutex_;
    std::atomic<pid_t> pid_;  // this process; kept up to date by ForgetInChild
    std::string key_;
    bool closed_ = false;
    std::vector<std::unique_ptr<KeptConnection>> idle_;
    // A parent's connections a child forgot: never used or closed here,
    // held only so that they are not reported as leaks.
    std::vector<std::unique_ptr<KeptConnection>> forgotten_;
};

KeptSet &KeptSet::Get() {
    static KeptSet *const set = [] {
        KeptSet *made = new KeptSet();
        pthread_atfork(&KeptSet::LockForFork, &KeptSet::UnlockInParent,
                       &KeptSet::ForgetInChild);
        std::atexit(&KeptSet::CloseAllAtExit);
        return made;
    }();
    return *set;
}

// ForgetInChild runs in the child of a fork, with the lock the parent took
// in LockForFork: it drops the parent's idle connections without closing
// them (closing would end the parent's sessions on the shared sockets) and
// takes the child's process id. Connections the forking thread had
// borrowed carry the parent's id and are forgotten when given back.
void KeptSet::ForgetInChild() {
    KeptSet &set = Get();
    for (auto &kept : set.idle_) set.forgotten_.push_back(std::move(kept));
    set.idle_.clear();
    set.pid_.store(getpid(), std::memory_order_relaxed);
    set.mutex_.unlock();
}

std::unique_ptr<KeptConnection> KeptSet::Take(const std::string &key) {
    std::vector<std::unique_ptr<KeptConnection>> stale;
    std::unique_ptr<KeptConnection> kept;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        SwitchKeyLocked(key, &stale);
        if (!idle_.empty()) {
            kept = std::move(idle_.back());
            idle_.pop_back();
        }
    }
    // Closing may wait on the server: outside the lock.
    for (auto &old : stale) CloseKept(old.release());
    return kept;
}

void KeptSet::SwitchKeyLocked(const std::string &key,
                              std::vector<std::unique_ptr<KeptConnection>> *stale) {
    if (key == key_) return;
    stale->swap(idle_);
    key_ = key;
}

void KeptSet::UseKey(const std::string &key) {
    std::vector<std::unique_ptr<KeptConnection>> stale;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        SwitchKeyLocked(key, &stale);
    }
    for (auto &old : stale) CloseKept(old.release());
}

bool KeptSet::Keepable(const KeptConnection &kept) const {
    return !closed_ && kept.connected && !kept.broken && !kept.inTransaction &&
           kept.statements == 0 && kept.key == key_ && idle_.size() < kMaxIdle;
}

void KeptSet::Give(std::unique_ptr<KeptConnection> kept) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (kept->pid != pid()) {
            forgotten_.push_back(std::move(kept));
            return;
        }
        if (Keepable(*kept)) {
            kept->idleSince = std::chrono::steady_clock::now();
            idle_.push_back(std::move(kept));
            return;
        }
    }
    CloseKept(kept.release());
}

void KeptSet::CloseAll() {
    std::vector<std::unique_ptr<KeptConnection>> idle;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        idle.swap(idle_);
        closed_ = true;
    }
    for (auto &kept : idle) CloseKept(kept.release());
}

// OpenKept opens a new connection for |key|. A failed one is returned too,
// with its handles, for the caller's diagnostics.
std::unique_ptr<KeptConnection> OpenKept(const std::string &key, Status *status) {
    auto kept = std::make_unique<KeptConnection>();
    kept->key = key;
    kept->pid = KeptSet::Get().pid();
    *status = DbConnect(&kept->handle);
    kept->connected = status->ok();
    return kept;
}

// Answers runs a trivial statement on |kept|: whether the server still
// answers on its link.
bool Answers(const KeptConnection &kept) {
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    if (!Succeeded(SQLAllocHandle(SQL_HANDLE_STMT, static_cast<SQLHDBC>(kept.handle.dbc), &stmt))) {
        return false;
    }
    SQLCHAR sql[] = "select 1";
    const bool answered = Succeeded(SQLExecDirect(stmt, sql, SQL_NTS));
    SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    return answered;
}

// TakeLive is KeptSet::Take, with a connection that sat idle for
// kIdleProbeMillis or longer asked first whether its server still answers.
// A server that restarted or ended the session while the connection was
// idle shows here, where a new connection can still be opened (and a
// failure to open one reported as Connect's), instead of in the caller's
// first statement. A connection in steady use is never asked.
std::unique_ptr<KeptConnection> TakeLive(const std::string &key) {
    std::unique_ptr<KeptConnection> kept = KeptSet::Get().Take(key);
    if (kept == nullptr) return kept;
    const auto idle = std::chrono::steady_clock::now() - kept->idleSince;
    if (idle < std::chrono::milliseconds(kIdleProbeMillis) || Answers(*kept)) return kept;
    CloseKept(kept.release());
    return nullptr;
}

// Reconnect ends the lost link of |kept| and connects its handle again, so
// that a caller holding the handle goes on with a working one. False when
// no new link could be made (|kept| stays broken).
bool Reconnect(KeptConnection *kept) {
    SQLHDBC dbc = static_cast<SQLHDBC>(kept->handle.dbc);
    SQLDisconnect(dbc);  // the link is gone; only the handle's state matters
    kept->connected = false;
    SQLCHAR *name = reinterpret_cast<SQLCHAR *>(const_cast<char *>(kDataSourceName));
    if (!Succeeded(SQLConnect(dbc, name, SQL_NTS, nullptr, 0, nullptr, 0))) return false;
    kept->connected = true;
    kept->broken = false;
    return true;
}

// IsRead tells whether |sql| is a select, which may run twice without
// changing anything.
bool IsRead(const char *sql) {
    while (*sql == ' ' || *sql == '\t' || *sql == '\n' || *sql == '\r') ++sql;
    return strncasecmp(sql, "select", 6) == 0 &&
           (sql[6] == ' ' || sql[6] == '\t' || sql[6] == '\n' || sql[6] == '\r');
}

// Pauses between tries of a write transaction: from kFirstPauseMillis,
// doubled up to kLongestPauseMillis, each with up to as much again at
// random so that waiting writers do not wake in step.
constexpr int kFirstPauseMillis = 10;
constexpr int kLongestPauseMillis = 250;

int Jittered(int pauseMillis) {
    thread_local std::minstd_rand random{std::random_device{}()};
    return pauseMillis + static_cast<int>(random() % static_cast<unsigned>(pauseMillis + 1));
}

// TryWriteTransaction is one try of RunWriteTransaction. |committing| is
// set once the commit is asked for: a failure after that may have been
// committed after all.
Status TryWriteTransaction(const std::function<Status(SQLHDBC)> &work, bool *committing) {
    *committing = false;
    Connection conn;
    QNT_RETURN_IF_ERROR(conn.Connect().OrElse(QNT_E_DATABASE));
    Transaction txn(conn);
    QNT_RETURN_IF_ERROR(txn.Begin());
    QNT_RETURN_IF_ERROR(work(conn.dbc()));
    *committing = true;
    return txn.Commit();
}

// LogLockGivenUp leaves the one error log line of a write that gave up on
// another connection's lock.
void LogLockGivenUp(long long waitedMillis) {
    const std::string line = "CertDB write lock held by another connection; write given up after " +
                             std::to_string(waitedMillis) + " ms";
    ErrLogReset();
    ErrLogWrite(kDbLockLogFunc, kDbLockLogErr, line.c_str());
}

}  // namespace

void ForgetKeptConnections() { g_dataSourceEpoch.fetch_add(1, std::memory_order_acq_rel); }

Status DbConnect(DbHandle *db) {
    UseHomeDataSources();
    SQLHENV env = SQL_NULL_HENV;
    if (!Succeeded(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env))) return kDbEnvFailed;
    db->env = env;
    if (!Succeeded(SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION,
                                 reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0))) {
        return kDbEnvFailed;
    }
    SQLHDBC dbc = SQL_NULL_HDBC;
    if (!Succeeded(SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc))) return kDbConnectFailed;
    db->dbc = dbc;
    SQLCHAR *name = reinterpret_cast<SQLCHAR *>(const_cast<char *>(kDataSourceName));
    if (!Succeeded(SQLConnect(dbc, name, SQL_NTS, nullptr, 0, nullptr, 0))) {
        NoteFailure(SQL_HANDLE_DBC, dbc);
        return kDbConnectFailed;
    }
    return Status::Ok();
}

Status DbConnectWithStatement(DbHandle *db) {
    QNT_RETURN_IF_ERROR(DbConnect(db));
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    if (!Succeeded(SQLAllocHandle(SQL_HANDLE_STMT, static_cast<SQLHDBC>(db->dbc), &stmt))) {
        return kDbStatementFailed;
    }
    db->stmt = stmt;
    return Status::Ok();
}

Status DbRelease(DbHandle *db) {
    bool failed = false;
    if (db->dbc != nullptr) {
        SQLHDBC dbc = static_cast<SQLHDBC>(db->dbc);
        // A connection that never connected reports an error here; that is
        // a failed step like any other, and freeing still follows.
        if (!Succeeded(SQLDisconnect(dbc))) failed = true;
        if (!Succeeded(SQLFreeHandle(SQL_HANDLE_DBC, dbc))) failed = true;
        db->dbc = nullptr;
    }
    if (db->env != nullptr) {
        if (!Succeeded(SQLFreeHandle(SQL_HANDLE_ENV, static_cast<SQLHENV>(db->env)))) failed = true;
        db->env = nullptr;
    }
    return failed ? kDbReleaseFailed : Status::Ok();
}

Status DbStartQuery(DbHandle *db, const char *sql, QueryWarnings warnings) {
    *db = DbHandle{};
    QNT_RETURN_IF_ERROR(DbConnectWithStatement(db).OrElse(QNT_E_DATABASE));
    SQLCHAR *text = reinterpret_cast<SQLCHAR *>(const_cast<char *>(sql));
    SQLRETURN rc = SQLExecDirect(static_cast<SQLHSTMT>(db->stmt), text, SQL_NTS);
    const bool started =
        rc == SQL_SUCCESS || (rc == SQL_SUCCESS_WITH_INFO && warnings == QueryWarnings::kAccept);
    return started ? Status::Ok() : kStatusDatabase;
}

Status DbCloseQuery(DbHandle *db) {
    if (db->stmt != nullptr) {
        // A statement handle that will not free is still dropped: the
        // connection release below is what the caller learns about.
        SQLFreeHandle(SQL_HANDLE_STMT, static_cast<SQLHSTMT>(db->stmt));
        db->stmt = nullptr;
    }
    return DbRelease(db);
}

Result<bool> DbReachesPostgres(SQLHDBC dbc) {
    SQLCHAR name[64] = {};
    SQLSMALLINT length = 0;
    if (!SQL_SUCCEEDED(SQLGetInfo(dbc, SQL_DBMS_NAME, name, sizeof name, &length)))
        return kStatusDatabase;
    // The server's product name, not the driver's file name (psqlodbcw.so,
    // PSQLODBC35W.DLL): psqlODBC answers "PostgreSQL", SQLite's driver
    // "SQLite".
    return MentionsNoCase(reinterpret_cast<const char *>(name), "postgres");
}

bool ParseDecimalId(const char *text, int32_t *value) {
    if (text == nullptr) return false;
    const char *p = text;
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = (*p == '-');
        ++p;
    }
    if (*p == '\0') return false;
    int64_t n = 0;
    for (; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return false;
        n = n * 10 + (*p - '0');
        if (n > static_cast<int64_t>(INT32_MAX) + 1) return false;
    }
    if (negative) n = -n;
    if (n < INT32_MIN || n > INT32_MAX) return false;
    *value = static_cast<int32_t>(n);
    return true;
}

SqlValue SqlValue::Text(std::string_view text) {
    SqlValue v;
    v.kind_ = Kind::kText;
    v.text_.assign(text.data(), text.size());
    return v;
}

SqlValue SqlValue::Int(int32_t value) {
    SqlValue v;
    v.kind_ = Kind::kInt;
    v.int_ = value;
    return v;
}

SqlValue SqlValue::IdText(const char *text) {
    SqlValue v;
    v.kind_ = Kind::kInt;
    v.valid_ = ParseDecimalId(text, &v.int_);
    return v;
}

void ReadTextColumn(SQLHSTMT stmt, int column, char *buf, std::size_t size, int *length) {
    if (length != nullptr) *length = 0;
    if (buf == nullptr || size == 0) return;
    SQLLEN indicator = 0;
    SQLRETURN rc = SQLGetData(stmt, static_cast<SQLUSMALLINT>(column), SQL_C_CHAR, buf,
                              static_cast<SQLLEN>(size), &indicator);
    if (!Succeeded(rc) || indicator == SQL_NULL_DATA) {
        buf[0] = '\0';
        return;
    }
    // The driver terminates what it delivers; terminate again at the
    // delivered length so no driver quirk can leave the text open.
    std::size_t delivered = size - 1;
    if (indicator >= 0 && static_cast<std::size_t>(indicator) < size) {
        delivered = static_cast<std::size_t>(indicator);
    }
    buf[delivered] = '\0';
    if (length != nullptr) *length = static_cast<int>(delivered);
}

int32_t ReadIntColumn(SQLHSTMT stmt, int column) {
    SQLINTEGER value = 0;
    SQLLEN indicator = 0;
    SQLRETURN rc = SQLGetData(stmt, static_cast<SQLUSMALLINT>(column), SQL_C_SLONG, &value,
                              sizeof(value), &indicator);
    if (!Succeeded(rc) || indicator == SQL_NULL_DATA) return 0;
    return value;
}

FetchResult FetchRow(SQLHSTMT stmt) { return FetchOnConnection(stmt, SQL_NULL_HDBC); }

FetchResult Statement::Fetch() { return FetchOnConnection(stmt_, dbc_); }

Connection::~Connection() {
    if (kept_ == nullptr) return;
    const auto listed = std::find(t_borrowed.begin(), t_borrowed.end(), kept_);
    if (listed != t_borrowed.end()) t_borrowed.erase(listed);
    KeptSet::Get().Give(std::unique_ptr<KeptConnection>(kept_));
}

namespace {

// RekeyMadeDatabase keys |kept|, which the SQLite driver opened while its
// database file was missing and so made it, by the identity of the file it
// made. Under the old key the connection would be retired when the stamp
// is next taken, as if the file had been replaced.
void RekeyMadeDatabase(KeptConnection *kept, std::string *key, std::string *userIni) {
    ForgetStamp();
    DataSourceKey(key, userIni);
    kept->key = *key;
    KeptSet::Get().UseKey(*key);
}

}  // namespace

Status Connection::Connect() {
    if (kept_ != nullptr) return kDbConnectFailed;  // one connection per Connection
    thread_local std::string key, userIni;
    DataSourceKey(&key, &userIni);
    Status status = Status::Ok();
    std::unique_ptr<KeptConnection> kept = TakeLive(key);
    if (kept == nullptr) {
        kept = OpenKept(key, &status);
        if (status.ok() && StampMissesDatabase()) RekeyMadeDatabase(kept.get(), &key, &userIni);
    }
    kept_ = kept.release();
    t_borrowed.push_back(kept_);
    return status;
}

SQLHDBC Connection::dbc() const {
    return kept_ == nullptr ? SQL_NULL_HDBC : static_cast<SQLHDBC>(kept_->handle.dbc);
}

Transaction::~Transaction() {
    if (!active_) return;
    SQLEndTran(SQL_HANDLE_DBC, conn_.dbc(), SQL_ROLLBACK);
    End();
}

Status Transaction::Begin() {
    active_ = Succeeded(SQLSetConnectAttr(conn_.dbc(), SQL_ATTR_AUTOCOMMIT,
                                          reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF),
                                          SQL_IS_UINTEGER));
    // Even a refused switch may have left the connection half-way: until
    // End restores autocommit it is not kept after the call.
    if (KeptConnection *kept = Borrowed(conn_.dbc())) kept->inTransaction = true;
    return active_ ? Status::Ok() : kStatusDatabase;
}

Status Transaction::Commit() {
    if (!active_) return kStatusDatabase;
    const bool committed = Succeeded(SQLEndTran(SQL_HANDLE_DBC, conn_.dbc(), SQL_COMMIT));
    if (!committed) NoteCommitFailure(conn_.dbc());
    // A refused commit leaves the transaction open in some drivers: end
    // it here, so nothing of it survives into the next statements.
    if (!committed) SQLEndTran(SQL_HANDLE_DBC, conn_.dbc(), SQL_ROLLBACK);
    End();
    return committed ? Status::Ok() : kStatusDatabase;
}

// End turns autocommit on again: the connection's later statements each
// stand alone, as on a connection that never had a transaction. Only then
// may the connection be kept for another call.
void Transaction::End() {
    const bool restored =
        Succeeded(SQLSetConnectAttr(conn_.dbc(), SQL_ATTR_AUTOCOMMIT,
                                    reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON),
                                    SQL_IS_UINTEGER));
    if (KeptConnection *kept = Borrowed(conn_.dbc())) kept->inTransaction = !restored;
    active_ = false;
}

Statement::Statement(SQLHDBC dbc) : dbc_(dbc) {
    if (dbc == SQL_NULL_HDBC) return;
    if (KeptConnection *kept = Borrowed(dbc)) ++kept->statements;
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    if (Succeeded(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt))) stmt_ = stmt;
}

// Freeing the handle also ends the statement's read of the database, so
// a connection kept afterwards sees what other connections commit next.
Statement::~Statement() {
    if (stmt_ != SQL_NULL_HSTMT) SQLFreeHandle(SQL_HANDLE_STMT, stmt_);
    if (KeptConnection *kept = Borrowed(dbc_)) --kept->statements;
}

bool Statement::Run(const char *sql, std::vector<SqlValue> params) {
    if (stmt_ == SQL_NULL_HSTMT) return false;
    for (const SqlValue &v : params) {
        if (!v.valid()) return false;
    }
    params_ = std::move(params);
    if (RunOnce(sql)) return true;
    if (!RunAgainOnNewLink(sql)) return false;
    if (RunOnce(sql)) return true;
    static_cast<void>(NoteStatementFailure(SQL_HANDLE_STMT, stmt_, dbc_));
    return false;
}

// RunOnce prepares, binds and executes |sql| with params_.
bool Statement::RunOnce(const char *sql) {
    // A statement handle can run several statements in turn; a new one
    // has nothing to close.
    if (used_) {
        SQLFreeStmt(stmt_, SQL_CLOSE);
        SQLFreeStmt(stmt_, SQL_RESET_PARAMS);
    }
    used_ = true;
    prepared_ = false;
    SQLCHAR *text = reinterpret_cast<SQLCHAR *>(const_cast<char *>(sql));
    if (!Succeeded(SQLPrepare(stmt_, text, SQL_NTS))) return false;
    prepared_ = true;
    if (!Bind()) return false;
    SQLRETURN rc = SQLExecute(stmt_);
    // ODBC 3 reports an update or delete that matched no row as SQL_NO_DATA.
    return Succeeded(rc) || rc == SQL_NO_DATA;
}

// RunAgainOnNewLink reads why RunOnce failed. When the link to the server
// was lost, the connection is not kept after the call; and when running
// |sql| again cannot apply it twice (a select, a statement that failed in
// SQLPrepare, or one the driver reports as not applied, see
// IsNotAppliedReport) and nothing else depends on the old link (no
// transaction, no other statement open on it), the connection's handle is
// connected anew and true says to run it once more.
bool Statement::RunAgainOnNewLink(const char *sql) {
    const FailureCause cause = NoteStatementFailure(SQL_HANDLE_STMT, stmt_, dbc_);
    KeptConnection *kept = Borrowed(dbc_);
    if (!cause.linkLost || kept == nullptr) return false;
    const bool safe = IsRead(sql) || !prepared_ || cause.notApplied;
    if (!safe || kept->inTransaction || kept->statements != 1) return false;
    SQLFreeHandle(SQL_HANDLE_STMT, stmt_);
    stmt_ = SQL_NULL_HSTMT;
    if (!Reconnect(kept)) return false;
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    if (!Succeeded(SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &stmt))) return false;
    stmt_ = stmt;
    used_ = false;
    return true;
}

bool Statement::Bind() {
    for (std::size_t i = 0; i < params_.size(); ++i) {
        SqlValue &v = params_[i];
        SQLUSMALLINT number = static_cast<SQLUSMALLINT>(i + 1);
        SQLRETURN rc;
        if (v.kind_ == SqlValue::Kind::kText) {
            v.indicator_ = static_cast<SQLLEN>(v.text_.size());
            // A column size of 0 is refused by some drivers; the empty text
            // is still sent as an empty text through its indicator.
            SQLULEN columnSize = v.text_.empty() ? 1 : v.text_.size();
            rc = SQLBindParameter(stmt_, number, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR,
                                  columnSize, 0, const_cast<char *>(v.text_.data()),
                                  v.indicator_, &v.indicator_);
        } else {
            v.indicator_ = 0;
            rc = SQLBindParameter(stmt_, number, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0,
                                  &v.int_, 0, &v.indicator_);
        }
        if (!Succeeded(rc)) return false;
    }
    return true;
}

std::string Statement::ReadString(int column, std::size_t maxBytes) {
    std::string out(maxBytes + 1, '\0');
    int length = 0;
    ReadText(column, out.data(), out.size(), &length);
    out.resize(static_cast<std::size_t>(length));
    return out;
}

SecretString Statement::ReadSecret(int column, std::size_t maxBytes) {
    SecretString out(maxBytes + 1, '\0');
    int length = 0;
    ReadText(column, out.data(), out.size(), &length);
    out.resize(static_cast<std::size_t>(length));
    return out;
}

Status ExecOnNewConnection(const char *sql, std::vector<SqlValue> params, Status failed,
                           Status noConnection) {
    Connection conn;
    QNT_RETURN_IF_ERROR(conn.Connect().OrElse(noConnection.code()));
    Statement stmt(conn.dbc());
    return stmt.Exec(sql, std::move(params), failed);
}

bool InsertReturningKey(SQLHDBC dbc, const std::string &insertSql, const char *keyColumn,
                        std::vector<SqlValue> params, int32_t *key) {
    if (key == nullptr || keyColumn == nullptr) return false;
    // The SQLite ODBC driver only delivers rows from statements whose first
    // word is SELECT, WITH or EXPLAIN, so the insert carries an empty WITH
    // clause; SQLite and PostgreSQL both accept WITH ... INSERT ... RETURNING.
    std::string sql = "with qnt_new_row(x) as (select 1) " + insertSql + " returning " + keyColumn;
    Statement stmt(dbc);
    if (!stmt.Run(sql.c_str(), std::move(params))) return false;
    if (stmt.Fetch() != FetchResult::kRow) return false;
    *key = stmt.ReadInt(1);
    // Reading the statement to its end completes the insert on drivers that
    // step lazily.
    while (stmt.Fetch() == FetchResult::kRow) {
    }
    return true;
}

FetchResult Statement::QueryRow(const char *sql, std::vector<SqlValue> params) {
    if (!allocated() || !Run(sql, std::move(params))) return FetchResult::kError;
    return Fetch();
}

Status RunWriteTransaction(const std::function<Status(SQLHDBC)> &work) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    int pause = kFirstPauseMillis;
    bool linkRetried = false;
    for (;;) {
        t_lockSeen = false;
        t_linkLost = false;
        bool committing = false;
        const Status result = TryWriteTransaction(work, &committing);
        if (result.ok()) return result;
        // A kept connection whose server went away fails the first try;
        // nothing of it was committed, so it runs once more on a new one.
        if (t_linkLost && !committing && !linkRetried) {
            linkRetried = true;
            continue;
        }
        if (!t_lockSeen) return result;
        const long long waited =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        if (waited >= kBusyRetryMillis) {
            LogLockGivenUp(waited);
            return kStatusDatabase;
        }
        const long long sleep = std::min<long long>(Jittered(pause), kBusyRetryMillis - waited);
        std::this_thread::sleep_for(std::chrono::milliseconds(sleep));
        pause = std::min(pause * 2, kLongestPauseMillis);
    }
}

}  // namespace qnt
