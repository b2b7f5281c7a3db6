// chain.h - the issuer chain of a certificate: found, recorded in the
// chain table (CertPTb) and reported root first.
//
// A chain comes from the first of these that gives one:
//   1. the certificate bundle stored beside the certificate ("CertChain.spc"
//      in the folder of a certificate file, device file 3 of a key
//      device), when its last certificate issued the certificate;
//   2. the chain table, when a row there issued the certificate (same
//      issuer name and a signature its key verifies); the rows above it
//      are the chain;
//   3. the directory module's chain search, at the directory the
//      certificate's access information names (or the default directory
//      server), by the digest of the certificate's issuer name.
// A chain from a bundle or the directory is recorded in the chain table,
// each level found again when it is there already, so asking twice adds no
// rows.
//
// The engine must be loaded (QNT_InitEnvironment): issuer signatures are
// verified and names digested there. The names come from the OCSP module
// (GetissuerName, GetSubjectName), the search from the directory module;
// both are loaded for the call that needs them and released after it.
#ifndef QNT_VERIFY_CHAIN_H
#define QNT_VERIFY_CHAIN_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/status.h"
#include "verify/chain_bundle.h"

namespace qnt {

// Bundles are read from files of at most this many bytes.
constexpr std::size_t kChainBundleFileMax = 1024 * 1024;
// Certificates are read from files of at most this many bytes (a DER
// certificate's length travels in 16 bits through the engine).
constexpr std::size_t kChainCertFileMax = 65535;
// The bundle file beside a certificate file.
constexpr char kChainBundleFile[] = "CertChain.spc";
// How often the directory is asked for one certificate when what it
// returns cannot be used (no bundle, or one whose last certificate did not
// issue the certificate).
constexpr int kChainDirectoryTries = 3;
// A module that offers CertChainSearchExSized answers into an area of
// this many bytes (a bundle of QNT_CHAIN_MAX certificates of up to
// QNT_CERT_PEM_SIZE characters each fits); CertChainSearchEx alone has
// QNT_DIRECTORY_BUNDLE_TEXT_MAX.
constexpr std::size_t kChainDirectoryTextMax = 64 * 1024;
// The default directory server: setting kChainDirectorySetting of
// [Solvanta CertMgr] in the home's configuration, "host" or "host:port",
// default kChainDirectoryDefault at port 389.
constexpr char kChainDirectorySetting[] = "DirectoryDefaultServer";
constexpr char kChainDirectoryDefault[] = "127.0.0.1";

// Results of the steps, small codes of their own:
//   kChainNotFound       no issuer: the bundle's last certificate, or no
//                        row of the table, issued the certificate; the
//                        engine lacks the verification; the bundle cannot
//                        be counted; the directory's location or search
//                        key cannot be made
//   kChainNoNameModule   the OCSP module (names) cannot be loaded
//   kChainNoDigest       the engine lacks its digest (IssuerNameMatches)
//   kChainSearchFailed   the directory search failed or found nothing
inline constexpr Status kChainNotFound = Status::Code(-1);
inline constexpr Status kChainNoNameModule = Status::Code(-3);
inline constexpr Status kChainNoDigest = Status::Code(2);
inline constexpr Status kChainSearchFailed = Status::Code(-2);

using ChainBytes = std::vector<unsigned char>;

// ChainVerifyByBundle verifies |cert| against the last certificate of
// |bundle|: Ok when that certificate's key verifies the signature; the
// engine's own result (Status::Code) when not; kChainNotFound when the
// engine lacks the function or the bundle cannot be counted.
Status ChainVerifyByBundle(const ChainBytes &cert, const ChainBytes &bundle);

// IssuerNameMatches is Ok when |cert|'s issuer name and |candidate|'s
// subject name have the same digest (engine digest 6, 20 bytes);
// kChainNotFound when they differ or a name cannot be read;
// kChainNoDigest; kChainNoNameModule.
Status IssuerNameMatches(const ChainBytes &cert, const ChainBytes &candidate);

// ChainFindParentInDb finds the chain row that issued |cert|: a row with
// the certificate's issuer common name whose subject name matches
// (IssuerNameMatches) and whose key verifies the certificate. Its ID;
// kChainNotFound when no row is the issuer or the database fails.
Result<std::int32_t> ChainFindParentInDb(const ChainBytes &cert);

// ChainDirectoryLocation is the directory that holds |cert|'s chain: the
// access information's .151 location, else its .144 one, else (without
// the extension) the default directory server "LDAP://<host>:389".
// kChainNotFound when the extension names neither or does not read.
Result<std::string> ChainDirectoryLocation(const ChainBytes &cert);

// ChainSearchDirectory asks the directory module for |cert|'s chain and
// returns the bundle (DER), through CertChainSearchExSized when the module
// has it (chains beyond the 4096-character area of CertChainSearchEx).
// QNT_E_LIBRARY_LOAD without the directory module or its
// CertChainSearchEx; kChainNoNameModule; kChainNotFound
// when the search key or location cannot be made; kChainSearchFailed when
// the search fails or its text is shorter than 256 characters or does not
// decode.
Result<ChainBytes> ChainSearchDirectory(const ChainBytes &cert);

// ChainAnswer is a chain as QNT_GetUserCertChain reports it: the chain
// rows' IDs and common names, root first.
struct ChainAnswer {
    std::vector<std::int32_t> ids;
    std::vector<std::string> names;
};

// ChainRequest names the certificate: |medium| is a StoreMedium code whose
// low byte says what |source| is (0 a DER certificate file, 1 one-line
// base64 of the certificate, 2 and up a key device's port name).
struct ChainRequest {
    std::uint32_t medium = 0;
    std::string source;
};

// GetUserCertChain finds and records the chain of the certificate of
// |request| into |*answer| (empty when no chain is found, which is not a
// failure). A chain longer than QNT_CHAIN_MAX levels is not taken from a
// bundle or the directory. A certificate text or file that does not
// decode finds no chain. Returns Ok; QNT_E_CERT_FILE_IO (the certificate
// file cannot be read); QNT_E_FORMAT (a bundle certificate does not
// decode, or its text would not read back whole from the table);
// QNT_E_UNSUPPORTED_DEVICE, QNT_E_LIBRARY_LOAD, QNT_E_MEDIUM_IO (device
// configuration, driver, read); QNT_E_DATABASE when recording the chain
// fails (nothing is recorded then). |answer->names| is filled from the
// bundle also when recording fails.
Status GetUserCertChain(const ChainRequest &request, ChainAnswer *answer);

// ChainAnswerWrite reports |answer| (at most QNT_CHAIN_MAX levels) as
// QNT_GetUserCertChain does: |chainIds| (QNT_CHAIN_IDS_SIZE bytes) the
// 8-digit IDs back to back and a terminator, |chainNames|
// (QNT_CHAIN_NAMES_SIZE bytes) one zero-padded 64-byte slot per name
// (names cut to 63 bytes), |*chainCount| the number of names.
void ChainAnswerWrite(const ChainAnswer &answer, char *chainIds, char *chainNames,
                      int *chainCount);

}  // namespace qnt

#endif  // QNT_VERIFY_CHAIN_H
