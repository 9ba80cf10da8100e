#!/usr/bin/env bash
# Generates a throw-away CA and a certificate for 127.0.0.1 and localhost signed by it, for the
# local policy service. Writes ca.pem (what the agent trusts through caFile), server.pem and
# server.key into OUTPUT_DIR; the CA's key is deleted, so nothing else can ever be signed.
set -euo pipefail

out=${1:?usage: generate_cert.sh OUTPUT_DIR}
mkdir -p "$out"
cd "$out"
umask 077

openssl req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
  -keyout ca.key -out ca.pem -days 7 -subj "/CN=proctor-agent local test CA" \
  -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null

openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
  -keyout server.key -out server.csr -subj "/CN=127.0.0.1" 2>/dev/null

cat > server.ext <<'EXT'
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=serverAuth
subjectAltName=IP:127.0.0.1,DNS:localhost
EXT
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -set_serial "0x$(openssl rand -hex 16)" \
  -days 7 -extfile server.ext -out server.pem 2>/dev/null

rm -f ca.key server.csr server.ext
chmod 644 ca.pem server.pem
