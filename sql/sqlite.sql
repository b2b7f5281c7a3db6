-- sqlite.sql - the certificate database for the embedded SQLite data source.
--
-- Applying it again keeps every table and row: tables and indexes are
-- created only when missing and the configuration row only when absent.
-- Statements end with a semicolon at the end of a line and hold none
-- inside, so an installer can split the file there. Names are case-insensitive in SQLite, so every
-- spelling the library uses (CertTbl/CertTBL, CertID/certId) reaches them.
-- Texts are stored as the bytes the library hands over (GBK included).
-- The sizes in the comments are the largest value the library reads back.

-- One row per certificate the user holds or trusts.
CREATE TABLE IF NOT EXISTS CertTbl (
    CertID         INTEGER PRIMARY KEY AUTOINCREMENT,
    CertType       INTEGER NOT NULL,        -- 0 root, 1 self, 2 else, 5 encryption certificate of a pair
    CertCheckClass INTEGER DEFAULT 3,       -- verification mode
    UniqueID       TEXT DEFAULT '',         -- up to 64
    UserName       TEXT DEFAULT '',         -- up to 64
    ViaName        TEXT DEFAULT '',         -- up to 64
    Email          TEXT DEFAULT '',         -- up to 80
    Status         TEXT DEFAULT '',         -- up to 12, '0'/'1' flags
    SKID           INTEGER DEFAULT -1,      -- SKTbl row, -1 when no key
    RootCertID     INTEGER DEFAULT 0,       -- companion CertTbl row, 0 when none
    CRLURL         TEXT DEFAULT '',
    ParentCertID   INTEGER DEFAULT 0,       -- issuer row in CertPTb, 0 when none
    PEM            TEXT DEFAULT ''          -- up to 3072
);
-- Lookups by unique identifier (with or without CertType).
CREATE INDEX IF NOT EXISTS CertTblUniqueID ON CertTbl (UniqueID);
-- Certificates are found by their exact text when stored or looked up.
CREATE INDEX IF NOT EXISTS CertTblPem ON CertTbl (PEM);

-- One row per stored private key.
CREATE TABLE IF NOT EXISTS SKTbl (
    SKID        INTEGER PRIMARY KEY AUTOINCREMENT,
    StoreMedium INTEGER DEFAULT 0,
    StorePath   TEXT DEFAULT '',            -- up to 100
    Pem         TEXT DEFAULT ''             -- up to 2048
);

-- Issuer (chain) certificates, linked upwards through ParentID.
CREATE TABLE IF NOT EXISTS CertPTb (
    ID             INTEGER PRIMARY KEY AUTOINCREMENT,
    ParentID       INTEGER DEFAULT 0,       -- 0 at the top of the chain
    CertCommonName TEXT DEFAULT '',         -- up to 64
    CertSerialNo   TEXT DEFAULT '',         -- up to 32
    CertCheckClass INTEGER DEFAULT 0,
    Status         TEXT DEFAULT '',         -- up to 12
    PemCert        TEXT DEFAULT ''          -- up to 3072
);
-- Issuer certificates are found by their exact text as well.
CREATE INDEX IF NOT EXISTS CertPTbPemCert ON CertPTb (PemCert);

-- Cached revocation lists, looked up by location.
CREATE TABLE IF NOT EXISTS CrlTbl (
    CrlUrl TEXT DEFAULT '',
    CrlPem TEXT DEFAULT ''                  -- base64 of a DER CRL of up to 64 MiB
);
CREATE INDEX IF NOT EXISTS CrlTblUrl ON CrlTbl (CrlUrl);

-- Key pairs generated for certificate requests, looked up by EnvSn.
CREATE TABLE IF NOT EXISTS TempKeyTbl (
    ID            INTEGER PRIMARY KEY AUTOINCREMENT,
    EnvSn         TEXT DEFAULT '',
    PEMCryptedKey TEXT DEFAULT ''           -- up to 2048
);
CREATE INDEX IF NOT EXISTS TempKeyTblEnvSn ON TempKeyTbl (EnvSn);

-- Key containers of the CSP and browser integration.
CREATE TABLE IF NOT EXISTS cspKeyStore (
    ID        INTEGER PRIMARY KEY AUTOINCREMENT,
    certID    INTEGER DEFAULT 0,
    uuid      TEXT DEFAULT '',              -- up to 64
    devType   INTEGER DEFAULT 0,
    curPasswd TEXT DEFAULT '',              -- up to 64
    pemPubkey TEXT DEFAULT '',              -- up to 240
    pemPvtkey TEXT DEFAULT ''               -- up to 1024
);
-- Containers are found by name and by the certificate they belong to.
-- Names are not made unique here: older databases may hold a name twice.
CREATE INDEX IF NOT EXISTS cspKeyStoreUuid ON cspKeyStore (uuid);
CREATE INDEX IF NOT EXISTS cspKeyStoreCertID ON cspKeyStore (certID);

-- Configuration rows: CertType 3 holds the verification mode for foreign
-- certificates (0: validity and chain only).
CREATE TABLE IF NOT EXISTS CertCfg (
    CertType INTEGER NOT NULL,
    Mode     INTEGER DEFAULT 0
);

INSERT INTO CertCfg (CertType, Mode)
    SELECT 3, 0 WHERE NOT EXISTS (SELECT 1 FROM CertCfg WHERE CertType = 3);
