#!/usr/bin/env bash
# make-test-ca.sh OUTDIR - builds the test certificate authority with the
# openssl command line: RSA and EC roots, an RSA intermediate, user
# certificates carrying the authority's private extensions, a CRL.
#
# Idempotent: nothing happens when OUTDIR/.complete exists and names this
# version of the script (its SHA-256); an authority made by another version
# is replaced. Everything is written into a scratch folder beside OUTDIR
# that is renamed into place when complete, so test programs running side
# by side never see half an authority (the loser of a race throws its copy
# away).
#
# Files, for each certificate NAME: NAME.der, NAME.pem, NAME.b64 (one-line
# base64 of the DER, no newline); for each key: NAME.key.pem (PKCS#8 PEM),
# NAME.key.der (PKCS#8 DER), NAME.rsa.der (PKCS#1, RSA) or NAME.sec1.der
# (SEC 1, EC). The CRL of inter: inter.crl.der, inter.crl.pem,
# inter.crl.b64. OpenSSL's CA database (index, serial, crlnumber) stays in
# OUTDIR/ca-db.
set -euo pipefail

if [[ $# -ne 1 || -z "$1" ]]; then
    echo "usage: $0 OUTDIR" >&2
    exit 2
fi
out=$(realpath -m -- "$1")
version=$(sha256sum < "${BASH_SOURCE[0]}" | cut -d' ' -f1)
current() { [[ "$(cat -- "$out/.complete" 2>/dev/null)" == "$version" ]]; }
current && exit 0

parent=$(dirname -- "$out")
mkdir -p -- "$parent"
work=$(mktemp -d "$parent/.test-ca.XXXXXX")
trap 'rm -rf -- "$work"' EXIT
cd -- "$work"

export OPENSSL_CONF=/dev/null
DAYS=3650

# ---- configuration: subjects and extension sections -------------------------
# Text of a raw (untagged) extension value, as openssl's DER:<hex> form.
hexof() { printf '%s' "$1" | od -An -v -tx1 | tr -d ' \n'; }

crl_url=http://127.0.0.1:18080/crl/inter.crl
ocsp_url=ocsp://127.0.0.1:18082
fallback_text=$(printf 'fallback-24')
# A 1300-byte value, longer than the 1024 bytes a record keeps.
long_text=$(printf 'long-value-%04d;' $(seq 1 82) | cut -c1-1300)

cat > qnt.cnf <<EOF
[req]
distinguished_name = req_dn
[req_dn]

[ca_ext]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always

[inter_ext]
basicConstraints = critical, CA:TRUE, pathlen:0
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always

[user_sign]
basicConstraints = CA:FALSE
keyUsage = digitalSignature, nonRepudiation
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid, issuer:always
crlDistributionPoints = URI:$crl_url
authorityInfoAccess = OCSP;URI:http://127.0.0.1:18081/
subjectAltName = email:zhangsan@example.com
1.2.156.1.8888 = ASN1:SEQUENCE:access_info
2.16.840.1.113732.3 = DER:$(hexof "$crl_url")
2.16.840.1.113732.4 = DER:$(hexof "$ocsp_url")

[user_enc]
basicConstraints = CA:FALSE
keyUsage = keyEncipherment, dataEncipherment
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid, issuer:always
crlDistributionPoints = URI:$crl_url
authorityInfoAccess = OCSP;URI:http://127.0.0.1:18081/
subjectAltName = email:zhangsan@example.com
1.2.156.1.8888 = ASN1:SEQUENCE:access_info
2.16.840.1.113732.3 = DER:$(hexof "$crl_url")
2.16.840.1.113732.4 = DER:$(hexof "$ocsp_url")

[user_plain]
basicConstraints = CA:FALSE
keyUsage = digitalSignature
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid

[user_fallback]
basicConstraints = CA:FALSE
keyUsage = digitalSignature
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
2.16.840.1.113708.2 = DER:$(hexof "$fallback_text")

# Eleven extensions, the access information last, one value of 1300 bytes.
[user_many]
basicConstraints = CA:FALSE
keyUsage = digitalSignature, keyEncipherment
extendedKeyUsage = clientAuth, emailProtection
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
subjectAltName = email:many@example.com, DNS:many.example.com
certificatePolicies = 1.2.156.1.8888.1.1, 1.2.156.1.8888.1.2
crlDistributionPoints = URI:$crl_url
authorityInfoAccess = OCSP;URI:http://127.0.0.1:18081/
2.16.840.1.113708.2 = DER:$(hexof "$long_text")
1.2.156.1.8888 = ASN1:SEQUENCE:access_info

[ec_user]
basicConstraints = CA:FALSE
keyUsage = digitalSignature, keyAgreement
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
1.2.156.1.8888 = ASN1:SEQUENCE:access_info

[access_info]
i144 = SEQUENCE:ai144
i145 = SEQUENCE:ai145
i146 = SEQUENCE:ai146
i147 = SEQUENCE:ai147
i148 = SEQUENCE:ai148
i151 = SEQUENCE:ai151
[ai144]
method = OID:1.2.156.1.8888.144
location = FORMAT:ASCII,OCTETSTRING:ldap://127.0.0.1:13890/ou=chain,o=qnt
[ai145]
method = OID:1.2.156.1.8888.145
location = FORMAT:ASCII,OCTETSTRING:item23-text
[ai146]
method = OID:1.2.156.1.8888.146
location = FORMAT:ASCII,OCTETSTRING:$ocsp_url
[ai147]
method = OID:1.2.156.1.8888.147
location = FORMAT:ASCII,OCTETSTRING:item21-text
[ai148]
method = OID:1.2.156.1.8888.148
location = FORMAT:ASCII,OCTETSTRING:item24-text
[ai151]
method = OID:1.2.156.1.8888.151
location = FORMAT:ASCII,OCTETSTRING:ldap://127.0.0.1:13890/ou=first,o=qnt

# openssl ca, used only to revoke and to sign the CRL of inter.
[ca]
default_ca = inter_ca
[inter_ca]
dir = ca-db
database = ca-db/index.txt
serial = ca-db/serial
crlnumber = ca-db/crlnumber
new_certs_dir = ca-db
certificate = inter.pem
private_key = inter.key.pem
default_md = sha256
default_crl_days = 30
crl_extensions = crl_ext
policy = any_policy
[any_policy]
commonName = supplied
[crl_ext]
authorityKeyIdentifier = keyid:always
EOF

# ---- keys ------------------------------------------------------------------
# rsa_key NAME BITS / ec_key NAME CURVE: NAME.key.pem and the DER forms.
rsa_key() {
    openssl genpkey -algorithm RSA -pkeyopt "rsa_keygen_bits:$2" -out "$1.key.pem" 2>/dev/null
    openssl pkcs8 -topk8 -nocrypt -in "$1.key.pem" -outform DER -out "$1.key.der"
    openssl rsa -in "$1.key.pem" -traditional -outform DER -out "$1.rsa.der" 2>/dev/null
}
ec_key() {
    openssl genpkey -algorithm EC -pkeyopt "ec_paramgen_curve:$2" \
        -pkeyopt ec_param_enc:named_curve -out "$1.key.pem"
    openssl pkcs8 -topk8 -nocrypt -in "$1.key.pem" -outform DER -out "$1.key.der"
    openssl ec -in "$1.key.pem" -outform DER -out "$1.sec1.der" 2>/dev/null
}

# Writes NAME.der and NAME.b64 next to NAME.pem.
cert_forms() {
    openssl x509 -in "$1.pem" -outform DER -out "$1.der"
    base64 -w0 "$1.der" > "$1.b64"
}

# self_signed NAME SUBJECT SECTION
self_signed() {
    openssl req -config qnt.cnf -new -x509 -key "$1.key.pem" -subj "$2" -sha256 \
        -days "$DAYS" -set_serial "0x$(openssl rand -hex 8)" -extensions "$3" -out "$1.pem"
    cert_forms "$1"
}

# issue NAME ISSUER SUBJECT SERIAL SECTION
issue() {
    openssl req -config qnt.cnf -new -key "$1.key.pem" -subj "$3" -out "$1.csr"
    openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key.pem" -set_serial "$4" \
        -sha256 -days "$DAYS" -extfile qnt.cnf -extensions "$5" -out "$1.pem" 2>/dev/null
    rm -f "$1.csr"
    cert_forms "$1"
}

user_subject='/C=CN/ST=Beijing/L=Haidian/O=QNT Test/OU=Users/CN=Zhang San/emailAddress=zhangsan@example.com'

rsa_key root 2048
self_signed root '/C=CN/O=QNT Test/CN=QNT Test Root' ca_ext

rsa_key inter 2048
issue inter root '/C=CN/O=QNT Test/CN=QNT Test Intermediate' 0x1001 inter_ext

rsa_key user-sign 1024
issue user-sign inter "$user_subject" 0x0A1B user_sign

rsa_key user-enc 1024
issue user-enc inter "$user_subject" 0x0A1C user_enc

rsa_key user-plain 1024
issue user-plain inter '/C=CN/O=QNT Test/OU=Users/CN=Plain User' 0x0A1D user_plain

rsa_key user-fallback 1024
issue user-fallback inter '/C=CN/O=QNT Test/OU=Users/CN=Fallback User' 0x0A1E user_fallback

rsa_key user-many 2048
issue user-many inter '/C=CN/O=QNT Test/OU=Users/CN=Many Extensions' 0x0A1F user_many

rsa_key user-revoked 1024
issue user-revoked inter '/C=CN/O=QNT Test/OU=Users/CN=Revoked User' 0x0A20 user_plain

rsa_key serial-zero 1024
issue serial-zero inter '/C=CN/O=QNT Test/CN=Serial Zero' 0 user_plain

ec_key ec-root P-256
self_signed ec-root '/C=CN/O=QNT Test/CN=QNT Test EC Root' ca_ext

ec_key ec-user P-256
issue ec-user ec-root '/C=CN/O=QNT Test/OU=Users/CN=EC User' 0x0E01 ec_user

ec_key ec384-root P-384
self_signed ec384-root '/C=CN/O=QNT Test/CN=QNT Test EC384 Root' ca_ext

# ---- the CRL of inter: user-revoked listed, key compromise -------------------
mkdir ca-db
: > ca-db/index.txt
echo 1000 > ca-db/serial
echo 01 > ca-db/crlnumber
openssl ca -config qnt.cnf -revoke user-revoked.pem -crl_reason keyCompromise 2>/dev/null
openssl ca -config qnt.cnf -gencrl -crldays 30 -out inter.crl.pem 2>/dev/null
openssl crl -in inter.crl.pem -outform DER -out inter.crl.der
base64 -w0 inter.crl.der > inter.crl.b64

# ---- publish ------------------------------------------------------------------
echo "$version" > .complete
chmod 755 .
# Another run may have got there first; its copy is as good as ours.
current && exit 0
if [[ -e "$out" ]]; then
    # An authority of another version: move it aside, then drop it.
    stale=$(mktemp -d "$parent/.test-ca-stale.XXXXXX")
    mv -T -- "$out" "$stale/old" 2>/dev/null || true
    rm -rf -- "$stale"
fi
if mv -T -- "$work" "$out" 2>/dev/null; then
    trap - EXIT
    exit 0
fi
current && exit 0
echo "make-test-ca.sh: cannot move the authority into $out" >&2
exit 1
