// store_usercerts_test.cpp - the user certificate exports: enumeration with
// issuer chains, lookups and updates by identifier, on SQLite and
// PostgreSQL.
#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "qnt.h"
#include "store/usercerts.h"
#include "support/db_fixture.h"

namespace {

using qnt::SqlValue;
using qnt_test::CertRow;
using qnt_test::ChainRow;
using qnt_test::DbTest;
using qnt_test::KeyRow;

// Every Guarded buffer is followed by kCanaryBytes of this value. Any other byte found there after
// an export means the export wrote past the size it was given.
constexpr char kCanary = '\x5A';
constexpr std::size_t kCanaryBytes = 32;

// Guarded is a caller buffer of |size| bytes followed by canary bytes that
// no export may touch.
class Guarded {
 public:
  // The first |size| bytes get |fill|, so a field the export never wrote stands out. Passing '\0'
  // makes unwritten slots read back as empty strings, which is what the chain name buffers rely
  // on.
  explicit Guarded(std::size_t size, char fill = '#')
      : size_(size), bytes_(size + kCanaryBytes, kCanary) {
    std::memset(bytes_.data(), fill, size);
  }
  char *data() { return bytes_.data(); }
  // Reads up to the first NUL, so it returns exactly the text the export terminated inside the
  // buffer.
  std::string str() const { return std::string(bytes_.data()); }
  // Only the bytes from size_ onward are checked. What the export wrote inside the buffer is left
  // to the tests.
  bool intact() const {
    for (std::size_t i = size_; i < bytes_.size(); ++i) {
      if (bytes_[i] != kCanary) return false;
    }
    return true;
  }

 private:
  std::size_t size_;
  std::vector<char> bytes_;
};

// Listing collects the outputs of one QNT_GetUserCertificateLists call.
struct Listing {
  int rc = 0;
  int certId = 0;
  // Starts at -1, so a call that never sets the count cannot pass for a count of zero.
  int chainCount = -1;
  Guarded userName{QNT_NAME_SIZE}, viaName{QNT_NAME_SIZE}, uniqueId{QNT_UNIQUE_ID_SIZE},
      status{QNT_STATUS_SIZE}, pem{QNT_CERT_PEM_SIZE}, chainIds{QNT_CHAIN_IDS_SIZE},
      chainNames{QNT_CHAIN_NAMES_SIZE, '\0'};

  bool intact() const {
    return userName.intact() && viaName.intact() && uniqueId.intact() && status.intact() &&
           pem.intact() && chainIds.intact() && chainNames.intact();
  }
  // Chain names sit in fixed slots of QNT_CHAIN_NAME_SLOT bytes. Slot 1 starts QNT_CHAIN_NAME_SLOT
  // bytes into the buffer and reads up to that slot's terminator.
  std::string name(int slot) { return std::string(chainNames.data() + slot * QNT_CHAIN_NAME_SLOT); }
};

// Enumeration runs QNT_InitialDataBase and closes the handle at the end.
class Enumeration {
 public:
  // The result is kept rather than asserted, so each test decides whether to check it. The
  // destructor closes the handle whatever init returned.
  Enumeration() { init_rc = QNT_InitialDataBase(&handle); }
  ~Enumeration() { QNT_CloseDataBase(&handle); }
  // Each call fetches one row into a fresh Listing, so every row is checked against newly filled
  // buffers and canaries.
  Listing Next() {
    Listing l;
    l.rc = QNT_GetUserCertificateLists(&handle, &l.certId, l.userName.data(), l.viaName.data(),
                                       l.uniqueId.data(), l.status.data(), l.pem.data(),
                                       l.chainIds.data(), l.chainNames.data(), &l.chainCount);
    return l;
  }
  // Zero-initialised. NullPointersAreRefused shows that a handle never passed to
  // QNT_InitialDataBase is refused with QNT_E_PARAM.
  DbHandle handle{};
  int init_rc;
};

// Parameterised by backend through QNT_INSTANTIATE_DB_TEST at the end of the file, and GetParam()
// returns the Backend.
class UserCertsTest : public DbTest {};

TEST_P(UserCertsTest, EnumerationEndsAtOnceOnAnEmptyTableOrOnlyEncryptionCertificates) {
  {
    Enumeration e;
    ASSERT_EQ(e.init_rc, QNT_OK);
    EXPECT_EQ(e.Next().rc, QNT_E_END_OF_LIST);
  }
  CertRow enc;
  // Rows of certType 5 are left out of the enumeration, yet the lookup by identifier below still
  // returns them.
  enc.certType = 5;
  int encId = db().InsertCert(enc);
  db().InsertCert(enc);
  {
    Enumeration e;
    EXPECT_EQ(e.Next().rc, QNT_E_END_OF_LIST);
    // Once the end is reached, further calls keep reporting QNT_E_END_OF_LIST rather than
    // restarting.
    EXPECT_EQ(e.Next().rc, QNT_E_END_OF_LIST);  // stays at the end
  }
  // A type 5 row is still found by its identifier.
  Guarded pem(QNT_CERT_PEM_SIZE);
  // Kind 0 reads CertTbl, and the plain decimal id from InsertCert is accepted.
  EXPECT_EQ(QNT_GetCertById(std::to_string(encId).c_str(), 0, pem.data()), QNT_OK);
  EXPECT_EQ(pem.str(), enc.pem);
}

TEST_P(UserCertsTest, EnumerationDeliversEveryRowWithOffsetIdsAndCutTexts) {
  CertRow row;
  row.certType = 1;
  // Each text is cut to its buffer size minus one, leaving room for the terminator. For example,
  // 100 'u' into the 64-byte name buffer come back as 63.
  row.userName = std::string(100, 'u');  // longer than the 64-byte buffer
  row.viaName = "via";
  row.uniqueId = std::string(60, 'q');   // longer than the 48-byte buffer
  // Ten characters into the 8-byte status buffer leave seven, so "0000000" is expected.
  row.status = "0000000011";             // longer than the 8-byte buffer
  row.pem = std::string(4000, 'P');      // longer than the 3072-byte buffer
  int id1 = db().InsertCert(row);
  CertRow root;
  root.certType = 0;
  root.userName = "root";
  int id2 = db().InsertCert(root);
  CertRow enc;
  enc.certType = 5;
  db().InsertCert(enc);

  Enumeration e;
  std::vector<int> seen;
  for (;;) {
    Listing l = e.Next();
    if (l.rc == QNT_E_END_OF_LIST) break;
    ASSERT_EQ(l.rc, QNT_OK);
    EXPECT_TRUE(l.intact());
    seen.push_back(l.certId);
    // A row whose ParentCertID is 0 gets the chain id text "0" with a count of 1, and the name
    // buffer is left alone.
    EXPECT_EQ(l.chainIds.str(), "0");
    EXPECT_EQ(l.chainCount, 1);
    EXPECT_EQ(l.chainNames.data()[0], '\0');  // not touched
    // The enumeration reports each CertTbl id plus 10000. Here id1 is matched through that offset.
    if (l.certId == id1 + 10000) {
      EXPECT_EQ(l.userName.str(), std::string(63, 'u'));
      EXPECT_EQ(l.viaName.str(), "via");
      EXPECT_EQ(l.uniqueId.str(), std::string(47, 'q'));
      EXPECT_EQ(l.status.str(), "0000000");
      EXPECT_EQ(l.pem.str(), std::string(3071, 'P'));
    } else {
      EXPECT_EQ(l.userName.str(), "root");
    }
  }
  // The order of rows is not part of the contract, so the ids are sorted before comparing.
  std::sort(seen.begin(), seen.end());
  // The certType 0 row is listed and the certType 5 row is not.
  EXPECT_EQ(seen, (std::vector<int>{id1 + 10000, id2 + 10000}));
}

// An open enumeration must not hold up writers on other connections: a
// caller commonly updates a certificate's status while listing.
TEST_P(UserCertsTest, WritesGoOnWhileAnEnumerationIsOpen) {
  CertRow row;
  row.status = "00000000";
  int id1 = db().InsertCert(row);
  db().InsertCert(row);

  Enumeration e;
  ASSERT_EQ(e.init_rc, QNT_OK);
  // The enumeration has delivered one row and still has one to fetch when the writes on other
  // calls run.
  ASSERT_EQ(e.Next().rc, QNT_OK);
  const std::string id = std::to_string(id1);
  // The arguments are the id as text, kind 0, the check class as text, and the status text.
  EXPECT_EQ(QNT_SetCertStatus(id.c_str(), 0, "0", "11111111"), QNT_OK);
  EXPECT_EQ(QNT_SetCertViaName(id.c_str(), "renamed"), QNT_OK);
  EXPECT_EQ(e.Next().rc, QNT_OK);
  EXPECT_EQ(e.Next().rc, QNT_E_END_OF_LIST);

  int checkClass = -1;
  char status[9] = {};
  // Unlike the setters, QNT_GetCertStatus takes the id as an int.
  ASSERT_EQ(QNT_GetCertStatus(id1, 0, &checkClass, status), QNT_OK);
  EXPECT_EQ(checkClass, 0);
  EXPECT_STREQ(status, "11111111");
}

TEST_P(UserCertsTest, EnumerationWalksTheIssuerChain) {
  // InsertChainCert takes {id, parent, name} and returns the id, which the assertion pins to the
  // one requested.
  ASSERT_EQ(db().InsertChainCert({3, 0, "Root CA"}), 3);
  ASSERT_EQ(db().InsertChainCert({7, 3, "Sub CA"}), 7);
  CertRow row;
  row.parentCertId = 7;
  db().InsertCert(row);

  Enumeration e;
  Listing l = e.Next();
  ASSERT_EQ(l.rc, QNT_OK);
  // Each id is zero-padded to 8 digits and written in walk order: 7, then its parent 3. The walk
  // ends at parent 0, which adds nothing.
  EXPECT_EQ(l.chainIds.str(), "0000000700000003");
  EXPECT_EQ(l.chainCount, 2);
  EXPECT_EQ(l.name(0), "Sub CA");
  EXPECT_EQ(l.name(1), "Root CA");
  EXPECT_TRUE(l.intact());
  EXPECT_EQ(e.Next().rc, QNT_E_END_OF_LIST);
}

TEST_P(UserCertsTest, ParentNamingNoRowGivesThePaddedIdAndNoEntries) {
  CertRow row;
  row.parentCertId = 42;
  db().InsertCert(row);
  Enumeration e;
  Listing l = e.Next();
  ASSERT_EQ(l.rc, QNT_OK);
  // When the parent row is missing, its padded id is still written, but the count is 0 and no name
  // is written.
  EXPECT_EQ(l.chainIds.str(), "00000042");
  EXPECT_EQ(l.chainCount, 0);
  EXPECT_EQ(l.chainNames.data()[0], '\0');
}

// A ParentID cycle or an overlong chain stops the walk within the caller's
// buffers, keeping what was read.
TEST_P(UserCertsTest, ChainWalkStopsOnCyclesAndAtTheBound) {
  // 5 -> 6 -> 5: a cycle.
  ASSERT_EQ(db().InsertChainCert({5, 6, "A"}), 5);
  ASSERT_EQ(db().InsertChainCert({6, 5, "B"}), 6);
  Guarded ids(QNT_CHAIN_IDS_SIZE), names(QNT_CHAIN_NAMES_SIZE, '\0');
  int count = -1;
  // The walk goes 5, then 6, whose parent 5 is already listed. It stops with two entries and keeps
  // them, returning QNT_OK.
  EXPECT_EQ(qnt::WalkIssuerChain("5", ids.data(), names.data(), &count).code(), QNT_OK);
  EXPECT_EQ(ids.str(), "0000000500000006");
  EXPECT_EQ(count, 2);
  EXPECT_TRUE(ids.intact() && names.intact());

  // A self-reference.
  ASSERT_EQ(db().InsertChainCert({9, 9, "Self"}), 9);
  // A zero-padded start id is read the same as "9". A self-reference yields one entry.
  EXPECT_EQ(qnt::WalkIssuerChain("00000009", ids.data(), names.data(), &count).code(), QNT_OK);
  EXPECT_EQ(ids.str(), "00000009");
  EXPECT_EQ(count, 1);

  // A chain of 15 rows (100 -> 101 -> ... -> 114 -> 0) reports the first
  // QNT_CHAIN_MAX, with names cut to 59 characters.
  for (int i = 100; i < 115; ++i) {
    // Each name is 70 copies of the letter 'a' + i % 26. Row 114 points to 0, so without a bound
    // the walk would list 15 rows.
    ASSERT_EQ(db().InsertChainCert({i, i == 114 ? 0 : i + 1, std::string(70, 'a' + i % 26)}), i);
  }
  Guarded longIds(QNT_CHAIN_IDS_SIZE), longNames(QNT_CHAIN_NAMES_SIZE, '\0');
  EXPECT_EQ(qnt::WalkIssuerChain("100", longIds.data(), longNames.data(), &count).code(), QNT_OK);
  EXPECT_EQ(count, QNT_CHAIN_MAX);
  std::string expected;
  // Ids 100 to 100+QNT_CHAIN_MAX-1 each pad to 8 digits as "00000" plus three digits.
  for (int i = 100; i < 100 + QNT_CHAIN_MAX; ++i) expected += "00000" + std::to_string(i);
  EXPECT_EQ(longIds.str(), expected);
  // Slot 9 holds row 109. Since 109 % 26 = 5, the name is 'f' repeated, cut from 70 to 59
  // characters.
  EXPECT_EQ(std::string(longNames.data() + 9 * QNT_CHAIN_NAME_SLOT),
            std::string(59, 'a' + 109 % 26));
  EXPECT_TRUE(longIds.intact() && longNames.intact());

  // Through the enumeration as well.
  CertRow row;
  // A certificate whose parent is 100 gets the same capped chain through the enumeration.
  row.parentCertId = 100;
  db().InsertCert(row);
  Enumeration e;
  Listing l = e.Next();
  ASSERT_EQ(l.rc, QNT_OK);
  EXPECT_EQ(l.chainCount, QNT_CHAIN_MAX);
  EXPECT_EQ(l.chainIds.str(), expected);
  EXPECT_TRUE(l.intact());
}

// Many rows sharing a few issuers: every row gets the chain a lone walk
// from its ParentCertID gives, byte for byte, however many rows before it
// started at the same issuer. Run as each backend is set up, and on
// PostgreSQL also with the enumeration read through a server cursor a few
// rows at a time, so chain rows are read while the query still has rows to
// fetch on the same connection.
TEST_P(UserCertsTest, EnumerationOfRowsSharingIssuersGivesTheLoneWalkChains) {
  ASSERT_EQ(db().InsertChainCert({3, 0, "Root CA"}), 3);
  ASSERT_EQ(db().InsertChainCert({7, 3, "Sub CA"}), 7);
  ASSERT_EQ(db().InsertChainCert({5, 6, "A"}), 5);  // 5 -> 6 -> 5: a cycle
  ASSERT_EQ(db().InsertChainCert({6, 5, "B"}), 6);
  ASSERT_EQ(db().InsertChainCert({9, 9, "Self"}), 9);
  // Issuers: a two-row chain, its top, a cycle, a self-reference, a missing
  // row, none, and an id too long for the list.
  const int kParents[] = {7, 3, 5, 9, 42, 0, 123456789};
  // Keyed by the id as listed, that is the database id plus 10000.
  std::map<int, int> parentOf;  // certId as listed -> ParentCertID
  for (int i = 0; i < 70; ++i) {
    CertRow row;
    // i % 7 rotates through the seven issuer cases, so each one has 10 of the 70 rows.
    row.parentCertId = kParents[i % 7];
    row.userName = "user" + std::to_string(i);
    parentOf[db().InsertCert(row) + 10000] = row.parentCertId;
  }

  // The empty entry runs with odbc.ini unchanged. On PostgreSQL a second run adds driver settings
  // that read the enumeration through a cursor, 3 rows per fetch.
  std::vector<std::string> setups = {""};
  if (GetParam() == qnt_test::Backend::kPostgres) {
    setups.push_back("UseDeclareFetch = 1\nFetch = 3\n");
  }
  // The file is read once, so every run writes the original plus its own extra lines instead of
  // piling extras up.
  std::ifstream in(db().home().Path("odbc.ini"));
  std::stringstream original;
  original << in.rdbuf();
  for (const std::string &extra : setups) {
    SCOPED_TRACE(extra.empty() ? "as set up" : extra);
    // The file is rewritten before the Enumeration is built, the order the test relies on for the
    // new settings to reach its connection.
    db().home().WriteFile("odbc.ini", original.str() + extra);
    Enumeration e;
    ASSERT_EQ(e.init_rc, QNT_OK);
    int listed = 0;
    // The loop stops at the first code other than QNT_OK. An early error then shows up as listed
    // falling short of 70.
    for (Listing l = e.Next(); l.rc == QNT_OK; l = e.Next(), ++listed) {
      ASSERT_EQ(parentOf.count(l.certId), 1u);
      const int parent = parentOf[l.certId];
      SCOPED_TRACE("parent " + std::to_string(parent));
      EXPECT_TRUE(l.intact());
      // Parent 0 needs no walk, because the enumeration reports "0" with a count of 1.
      if (parent == 0) {
        EXPECT_EQ(l.chainIds.str(), "0");
        EXPECT_EQ(l.chainCount, 1);
        continue;
      }
      Guarded ids(QNT_CHAIN_IDS_SIZE), names(QNT_CHAIN_NAMES_SIZE, '\0');
      int count = -1;
      const std::string start = std::to_string(parent);
      // 123456789 has nine digits and does not fit an 8-digit slot. The lone walk refuses it with
      // QNT_E_PARAM, and the enumeration then reports empty ids and a count of 0.
      if (qnt::WalkIssuerChain(start.c_str(), ids.data(), names.data(), &count).code() ==
          QNT_E_PARAM) {
        EXPECT_EQ(l.chainIds.str(), "");
        EXPECT_EQ(l.chainCount, 0);
        continue;
      }
      EXPECT_EQ(l.chainIds.str(), ids.str());
      EXPECT_EQ(l.chainCount, count);
      // The whole name buffer is compared, including the zeroed slots past the last entry.
      EXPECT_EQ(std::memcmp(l.chainNames.data(), names.data(), QNT_CHAIN_NAMES_SIZE), 0);
      if (parent == 5) {
        EXPECT_EQ(l.chainIds.str(), "0000000500000006");
        EXPECT_EQ(l.chainCount, 2);
      }
      if (parent == 7) {
        EXPECT_EQ(l.name(1), "Root CA");
      }
    }
    EXPECT_EQ(listed, 70);
  }
}

// Each case expects its own code. SQL text in the id fails in the database, a nine-digit id and a
// null pointer are refused as parameters.
TEST_P(UserCertsTest, ChainWalkRefusesUnusableStartIds) {
  Guarded ids(QNT_CHAIN_IDS_SIZE), names(QNT_CHAIN_NAMES_SIZE);
  int count = -1;
  const struct {
    const char *start;
    int rc;
  } kCases[] = {{"1 OR 1=1", QNT_E_DATABASE}, {"123456789", QNT_E_PARAM}, {nullptr, QNT_E_PARAM}};
  for (const auto &c : kCases) {
    EXPECT_EQ(qnt::WalkIssuerChain(c.start, ids.data(), names.data(), &count).code(), c.rc)
        << (c.start != nullptr ? c.start : "null");
  }
  // Even refused calls must not write past the buffers.
  EXPECT_TRUE(ids.intact() && names.intact());
}

TEST_P(UserCertsTest, GetUserCertificateReadsEitherTable) {
  CertRow row;
  // QNT_GetUserCertificate takes no sizes and writes the user name as at most 19 characters, which
  // fills the 20-byte buffer given here.
  row.userName = "Zhang San Feng of Wudang";  // 24 bytes, cut to 19
  row.viaName = "display";
  row.uniqueId = "3F21";
  row.status = "00000011";
  row.pem = "MIICERT";
  int id = db().InsertCert(row);
  ASSERT_EQ(db().InsertChainCert({12, 0, "Chain CA", "0A0B", 0, "00000001", "MIICHAIN"}), 12);

  Guarded user(20), via(64), uid(32), status(12), pem(QNT_CERT_PEM_SIZE);
  ASSERT_EQ(QNT_GetUserCertificate(std::to_string(id).c_str(), 0, user.data(), via.data(),
                                   uid.data(), status.data(), pem.data()),
            QNT_OK);
  EXPECT_EQ(user.str(), "Zhang San Feng of W");
  EXPECT_EQ(via.str(), "display");
  EXPECT_EQ(uid.str(), "3F21");
  EXPECT_EQ(status.str(), "00000011");
  EXPECT_EQ(pem.str(), "MIICERT");

  // Kind 1 reads the chain table, which gives no via name. The via buffer stays untouched, and the
  // next call shows it may even be null.
  Guarded untouched(64, 'v');
  ASSERT_EQ(QNT_GetUserCertificate("00000012", 1, user.data(), untouched.data(), uid.data(),
                                   status.data(), pem.data()),
            QNT_OK);
  EXPECT_EQ(user.str(), "Chain CA");
  EXPECT_EQ(uid.str(), "0A0B");
  EXPECT_EQ(pem.str(), "MIICHAIN");
  EXPECT_EQ(untouched.data()[0], 'v');
  EXPECT_EQ(QNT_GetUserCertificate("12", 1, user.data(), nullptr, uid.data(), status.data(),
                                   pem.data()),
            QNT_OK);

  // An unknown id returns QNT_E_CERT_NOT_FOUND, and a kind other than 0 or 1 returns QNT_E_PARAM.
  EXPECT_EQ(QNT_GetUserCertificate("999", 0, user.data(), via.data(), uid.data(), status.data(),
                                   pem.data()),
            QNT_E_CERT_NOT_FOUND);
  EXPECT_EQ(QNT_GetUserCertificate("1 OR 1=1", 0, user.data(), via.data(), uid.data(),
                                   status.data(), pem.data()),
            QNT_E_DATABASE);
  EXPECT_EQ(QNT_GetUserCertificate("1", 2, user.data(), via.data(), uid.data(), status.data(),
                                   pem.data()),
            QNT_E_PARAM);
  EXPECT_TRUE(user.intact() && via.intact() && uid.intact() && status.intact() && pem.intact());
}

TEST_P(UserCertsTest, GetCertIdFindsByExactPem) {
  ASSERT_EQ(db().InsertChainCert({4, 0, "CA", "01", 0, "0", "MIICHAINPEM"}), 4);
  CertRow row;
  // The lookup matches the full PEM text exactly, here 2507 characters including a quote.
  row.pem = std::string(2500, 'M') + "O'Brien";  // past the old statement buffer, with a quote
  row.parentCertId = 4;
  int id = db().InsertCert(row);

  int got = -1, parent = -1;
  EXPECT_EQ(QNT_GetCertId(row.pem.c_str(), 0, &got, &parent), QNT_OK);
  EXPECT_EQ(got, id);
  EXPECT_EQ(parent, 4);
  // Kind 1 searches the chain table, and its top row reports parent 0.
  EXPECT_EQ(QNT_GetCertId("MIICHAINPEM", 1, &got, &parent), QNT_OK);
  EXPECT_EQ(got, 4);
  EXPECT_EQ(parent, 0);
  // No match is still QNT_OK, with both outputs set to 0. GetCertById instead returns
  // QNT_SQL_NO_DATA when nothing is found.
  EXPECT_EQ(QNT_GetCertId("' OR '1'='1", 0, &got, &parent), QNT_OK);
  EXPECT_EQ(got, 0);
  EXPECT_EQ(parent, 0);
}

TEST_P(UserCertsTest, GetCertByIdAndViaName) {
  CertRow row;
  row.pem = "MIICERTPEM";
  row.viaName = "O'Brien";
  int id = db().InsertCert(row);
  ASSERT_EQ(db().InsertChainCert({8, 0, "CA", "01", 0, "0", "MIICHAIN8"}), 8);
  std::string ids = std::to_string(id);

  Guarded pem(QNT_CERT_PEM_SIZE), via(QNT_NAME_SIZE);
  EXPECT_EQ(QNT_GetCertById(ids.c_str(), 0, pem.data()), QNT_OK);
  EXPECT_EQ(pem.str(), "MIICERTPEM");
  EXPECT_EQ(QNT_GetCertById("00000008", 1, pem.data()), QNT_OK);
  EXPECT_EQ(pem.str(), "MIICHAIN8");
  EXPECT_EQ(QNT_GetCertById("8", 7, pem.data()), QNT_OK);  // any kind but 0 is CertPTb
  // A missing row returns QNT_SQL_NO_DATA and leaves the buffer as an empty string, as the next
  // line checks.
  EXPECT_EQ(QNT_GetCertById("777", 0, pem.data()), QNT_SQL_NO_DATA);
  EXPECT_EQ(pem.str(), "");
  EXPECT_EQ(QNT_GetCertById("1 OR 1=1", 0, pem.data()), QNT_E_DATABASE);

  EXPECT_EQ(QNT_GetCertViaName(ids.c_str(), via.data()), QNT_OK);
  EXPECT_EQ(via.str(), "O'Brien");
  EXPECT_EQ(QNT_GetCertViaName("777", via.data()), QNT_SQL_NO_DATA);
  EXPECT_EQ(via.str(), "");
  EXPECT_TRUE(pem.intact() && via.intact());
}

TEST_P(UserCertsTest, SetCertViaNameChangesOnlyItsRow) {
  int a = db().InsertCert({});
  CertRow other;
  other.viaName = "keep";
  int b = db().InsertCert(other);
  std::string ida = std::to_string(a);

  const std::string gbk = "\xD5\xC5\xC8\xFD";  // two GBK characters
  for (const std::string &name : {std::string("O'Brien"), std::string("x' OR '1'='1"), gbk,
                                  std::string(64, 'n')}) {
    ASSERT_EQ(QNT_SetCertViaName(ida.c_str(), name.c_str()), QNT_OK) << name;
    Guarded via(QNT_NAME_SIZE);
    ASSERT_EQ(QNT_GetCertViaName(ida.c_str(), via.data()), QNT_OK);
    // A 64-character name is accepted but reads back as 63 through the 64-byte buffer. A
    // 65-character name is refused below.
    EXPECT_EQ(via.str(), name.substr(0, QNT_NAME_SIZE - 1));
    EXPECT_TRUE(via.intact());
  }
  EXPECT_EQ(db().QueryText("select ViaName from CertTbl where CertID=?", {SqlValue::Int(b)}),
            "keep");
  EXPECT_EQ(QNT_SetCertViaName(ida.c_str(), std::string(65, 'n').c_str()), QNT_E_PARAM);
  // An id that matches no row is not an error, and no row takes the name.
  EXPECT_EQ(QNT_SetCertViaName("9999", "nobody"), QNT_OK);
  EXPECT_EQ(db().QueryInt("select count(*) from CertTbl where ViaName='nobody'"), 0);
  EXPECT_EQ(QNT_SetCertViaName("1 OR 1=1", "all"), QNT_E_DATABASE);
  EXPECT_EQ(db().QueryInt("select count(*) from CertTbl where ViaName='all'"), 0);
}

TEST_P(UserCertsTest, SetAndGetCertStatusOnBothTables) {
  int id = db().InsertCert({});
  ASSERT_EQ(db().InsertChainCert({3, 0, "CA"}), 3);
  std::string ids = std::to_string(id);

  // The mode is passed as text. The status may be up to 12 characters, and 13 is refused further
  // down.
  EXPECT_EQ(QNT_SetCertStatus(ids.c_str(), 0, "2", "000000001111"), QNT_OK);
  int mode = -1;
  Guarded status(9);
  EXPECT_EQ(QNT_GetCertStatus(id, 0, &mode, status.data()), QNT_OK);
  EXPECT_EQ(mode, 2);
  EXPECT_EQ(status.str(), "00000000");  // cut to the 9-byte buffer
  EXPECT_TRUE(status.intact());

  EXPECT_EQ(QNT_SetCertStatus("00000003", 1, "1", "01"), QNT_OK);
  EXPECT_EQ(QNT_GetCertStatus(3, 1, &mode, status.data()), QNT_OK);
  EXPECT_EQ(mode, 1);
  EXPECT_EQ(status.str(), "01");

  EXPECT_EQ(QNT_GetCertStatus(999, 0, &mode, status.data()), QNT_E_CERT_NOT_FOUND);
  EXPECT_EQ(QNT_SetCertStatus(ids.c_str(), 0, "3", "0000000000000"), QNT_E_PARAM);  // 13 > 12
  // Extra SQL in the mode text makes the update fail in the database instead of being accepted.
  EXPECT_EQ(QNT_SetCertStatus(ids.c_str(), 0, "3 , Status='x'", "0"), QNT_E_DATABASE);
  EXPECT_EQ(QNT_SetCertStatus(ids.c_str(), 2, "3", "0"), QNT_E_PARAM);
  EXPECT_EQ(QNT_GetCertStatus(id, 2, &mode, status.data()), QNT_E_PARAM);
  EXPECT_EQ(QNT_GetCertStatus(id, 0, &mode, status.data()), QNT_OK);
  EXPECT_EQ(mode, 2);  // the refused updates wrote nothing
}

TEST_P(UserCertsTest, PrivateKeyRecordBehindACertificate) {
  KeyRow key;
  // The medium is stored as given and read back unchanged as 257.
  key.storeMedium = 257;
  key.storePath = std::string(80, 'p');  // longer than the 64-byte buffer
  key.pem = std::string(2100, 'K');      // longer than the 2048-byte buffer
  int skid = db().InsertKey(key);
  CertRow row;
  row.skid = skid;
  int id = db().InsertCert(row);
  CertRow orphan;
  orphan.skid = 4242;
  int orphanId = db().InsertCert(orphan);

  int gotSkid = -1, medium = -1;
  Guarded pem(QNT_KEY_PEM_SIZE), path(QNT_STORE_PATH_SIZE);
  // Success here is 0 and failure -1, not the QNT_ codes. Key text and path are cut to their
  // buffers minus one: 2047 and 63.
  EXPECT_EQ(QNT_GetPrivateKeyPemByCertId(id, &gotSkid, pem.data(), &medium, path.data()), 0);
  EXPECT_EQ(gotSkid, skid);
  EXPECT_EQ(medium, 257);
  EXPECT_EQ(pem.str(), std::string(2047, 'K'));
  EXPECT_EQ(path.str(), std::string(63, 'p'));
  EXPECT_EQ(QNT_GetPrivateKeyPemByCertId(999, &gotSkid, pem.data(), &medium, path.data()), -1);
  EXPECT_EQ(QNT_GetPrivateKeyPemByCertId(orphanId, &gotSkid, pem.data(), &medium, path.data()),
            -1);
  // For a certificate whose key row is missing, the call still reports the skid it read, returns
  // -1 and clears the key text.
  EXPECT_EQ(gotSkid, 4242);
  EXPECT_EQ(pem.str(), "");

  int length = -1;
  EXPECT_EQ(qnt::KeyRecordGet(skid, pem.data(), &length, &medium, path.data()).code(), 0);
  // length is the number of bytes delivered after the cut, not the stored size of 2100.
  EXPECT_EQ(length, 2047);  // what was delivered
  EXPECT_EQ(medium, 257);
  EXPECT_EQ(qnt::KeyRecordGet(4242, pem.data(), &length, &medium, path.data()).code(), -1);
  // A missing key record zeroes length and medium and leaves both texts empty.
  EXPECT_EQ(length, 0);
  EXPECT_EQ(medium, 0);
  EXPECT_EQ(pem.str(), "");
  EXPECT_EQ(path.str(), "");
  EXPECT_TRUE(pem.intact() && path.intact());
}

TEST_P(UserCertsTest, GbkTextsRoundTrip) {
  CertRow row;
  // The bytes must come back unchanged through both the single lookup and the enumeration, with no
  // conversion.
  row.userName = "\xD6\xD0\xB9\xFA\xD2\xF8\xD0\xD0";  // GBK bytes
  row.viaName = "\xB2\xE2\xCA\xD4";
  int id = db().InsertCert(row);
  Guarded user(20), via(64), uid(32), status(12), pem(QNT_CERT_PEM_SIZE);
  ASSERT_EQ(QNT_GetUserCertificate(std::to_string(id).c_str(), 0, user.data(), via.data(),
                                   uid.data(), status.data(), pem.data()),
            QNT_OK);
  EXPECT_EQ(user.str(), row.userName);
  EXPECT_EQ(via.str(), row.viaName);
  Enumeration e;
  Listing l = e.Next();
  ASSERT_EQ(l.rc, QNT_OK);
  EXPECT_EQ(l.userName.str(), row.userName);
}

TEST_P(UserCertsTest, NullPointersAreRefused) {
  char buf[QNT_CERT_PEM_SIZE];
  int n = 0;
  DbHandle h{};
  EXPECT_EQ(QNT_InitialDataBase(nullptr), QNT_E_PARAM);
  EXPECT_EQ(QNT_CloseDataBase(nullptr), QNT_E_PARAM);
  // h was never initialised, so there is no running enumeration to read from.
  EXPECT_EQ(QNT_GetUserCertificateLists(&h, &n, buf, buf, buf, buf, buf, buf, buf, &n),
            QNT_E_PARAM);  // no running enumeration
  ASSERT_EQ(QNT_InitialDataBase(&h), QNT_OK);
  // Null output pointers are refused even while an enumeration is open.
  EXPECT_EQ(QNT_GetUserCertificateLists(&h, nullptr, buf, buf, buf, buf, buf, buf, buf, &n),
            QNT_E_PARAM);
  EXPECT_EQ(QNT_GetUserCertificateLists(&h, &n, buf, buf, buf, buf, buf, buf, nullptr, &n),
            QNT_E_PARAM);
  EXPECT_EQ(QNT_CloseDataBase(&h), 0);
  EXPECT_EQ(QNT_CloseDataBase(&h), 0);  // a second close finds nothing to free
  EXPECT_EQ(QNT_GetUserCertificate(nullptr, 0, buf, buf, buf, buf, buf), QNT_E_PARAM);
  EXPECT_EQ(QNT_GetUserCertificate("1", 0, buf, nullptr, buf, buf, buf), QNT_E_PARAM);
  EXPECT_EQ(QNT_GetCertId(nullptr, 0, &n, &n), QNT_E_PARAM);
  EXPECT_EQ(QNT_GetCertId("x", 0, nullptr, &n), QNT_E_PARAM);
  EXPECT_EQ(QNT_GetCertById("1", 0, nullptr), QNT_E_PARAM);
  EXPECT_EQ(QNT_GetCertViaName(nullptr, buf), QNT_E_PARAM);
  EXPECT_EQ(QNT_SetCertViaName("1", nullptr), QNT_E_PARAM);
  EXPECT_EQ(QNT_SetCertStatus("1", 0, nullptr, "0"), QNT_E_PARAM);
  EXPECT_EQ(QNT_GetCertStatus(1, 0, &n, nullptr), QNT_E_PARAM);
  EXPECT_EQ(QNT_GetPrivateKeyPemByCertId(1, &n, buf, nullptr, buf), QNT_E_PARAM);
  EXPECT_EQ(qnt::KeyRecordGet(1, buf, nullptr, &n, buf).code(), QNT_E_PARAM);
}

// Registers UserCertsTest once per backend, which GetParam() then reports.
QNT_INSTANTIATE_DB_TEST(UserCertsTest);

}  // namespace
