#!/usr/bin/env bash
# Makes a throwaway PKI for the tests and the demo in OUTDIR:
#   ca.pem                     the CA the updater is told to trust
#   server.pem/.key            localhost, issued by that CA
#   wronghost.pem/.key         another host name, issued by that CA
#   expired.pem/.key           localhost, issued by that CA, expired
#   other-ca.pem, stranger.pem/.key   localhost, issued by an unrelated CA
#   selfsigned.pem/.key        localhost, signed by itself
#   codesign.pem/.key          a code-signing certificate issued by ca.pem,
#                              for signing the Windows program (Authenticode)
#   signing-a.secret/.pub,     two Ed25519 manifest-signing keys: the secret
#   signing-b.secret/.pub      in tessel-publish's key format, the public
#                              key in base64 as TESSEL_TRUSTED_KEYS takes it
# curl's Schannel backend matches only DNS names, so every certificate names
# localhost rather than 127.0.0.1.
set -euo pipefail
out=${1:?usage: make_test_pki.sh OUTDIR}
mkdir -p "$out"
cd "$out"
[ -f .complete ] && [ -f codesign.pem ] && exit 0

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

make_ca() {  # name, subject
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.pem" -days 3650 \
    -subj "/CN=$2" -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
    2>/dev/null
}

# name, host, ca, validity: "days N" or "expired"
issue() {
  local name=$1 host=$2 ca=$3 validity=$4
  openssl req -newkey rsa:2048 -nodes -keyout "$name.key" -out "$work/$name.csr" -subj "/CN=$host" 2>/dev/null
  printf 'subjectAltName=DNS:%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$host" > "$work/$name.ext"
  if [ "$validity" = expired ]; then
    # 'openssl ca' is the one front end that takes explicit dates.
    mkdir -p "$work/db-$name"
    : > "$work/db-$name/index.txt"
    cat > "$work/db-$name/ca.cnf" <<CNF
[ca]
default_ca = test
[test]
database = $work/db-$name/index.txt
new_certs_dir = $work/db-$name
serial = $work/db-$name/serial
default_md = sha256
policy = any
copy_extensions = none
[any]
commonName = supplied
CNF
    echo 01 > "$work/db-$name/serial"
    openssl ca -batch -config "$work/db-$name/ca.cnf" -cert "$ca.pem" -keyfile "$ca.key" \
      -startdate 20200101000000Z -enddate 20210101000000Z -extfile "$work/$name.ext" \
      -in "$work/$name.csr" -out "$name.pem" -notext 2>/dev/null
  else
    openssl x509 -req -in "$work/$name.csr" -CA "$ca.pem" -CAkey "$ca.key" -CAcreateserial \
      -days 3650 -sha256 -extfile "$work/$name.ext" -out "$name.pem" 2>/dev/null
  fi
}

make_ca ca "Tessel Test CA"
make_ca other-ca "Unrelated Test CA"
issue server localhost ca days
issue wronghost wrong.example ca days
issue expired localhost ca expired
issue stranger localhost other-ca days
openssl req -x509 -newkey rsa:2048 -nodes -keyout selfsigned.key -out selfsigned.pem -days 3650 \
  -subj "/CN=localhost" -addext subjectAltName=DNS:localhost 2>/dev/null
openssl req -newkey rsa:2048 -nodes -keyout codesign.key -out "$work/codesign.csr" -subj "/CN=Tessel Test Publisher" \
  2>/dev/null
printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n' \
  > "$work/codesign.ext"
openssl x509 -req -in "$work/codesign.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -days 3650 -sha256 \
  -extfile "$work/codesign.ext" -out codesign.pem 2>/dev/null
rm -f ./*.srl
chmod 644 ./*.pem ./*.key

# An Ed25519 private key's last 32 DER bytes are its seed (RFC 8032), which
# is what tessel-publish keeps; a public key's last 32 are the key itself.
for name in signing-a signing-b; do
  openssl genpkey -algorithm ed25519 -out "$work/$name.pem" 2>/dev/null
  seed=$(openssl pkey -in "$work/$name.pem" -outform DER | tail -c 32 | base64 -w0)
  openssl pkey -in "$work/$name.pem" -pubout -outform DER | tail -c 32 | base64 -w0 > "$name.pub"
  (umask 077 && printf 'tessel-secret-key 1\n%s\n' "$seed" > "$name.secret")
done
touch .complete
