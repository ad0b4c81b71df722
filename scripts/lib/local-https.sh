# Shared by the scripts that run the real program against local servers (source it).

# A TCP port on 127.0.0.1 that is free at this moment.
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}

# make_server_certificate FOLDER HOST: a throwaway certificate authority (FOLDER/ca.pem, which the
# program is told to trust) and HOST's certificate signed by it (FOLDER/server.pem, server.key),
# so the program reaches HOST at a local server through its connect-to setting, over real HTTPS.
make_server_certificate() {
  local folder=$1 host=$2
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Tandrel test root" -keyout "$folder/ca.key" \
    -out "$folder/ca.pem" >/dev/null 2>&1
  openssl req -newkey rsa:2048 -nodes -subj "/CN=$host" -keyout "$folder/server.key" -out "$folder/server.csr" \
    >/dev/null 2>&1
  printf 'subjectAltName=DNS:%s\n' "$host" >"$folder/server.ext"
  openssl x509 -req -in "$folder/server.csr" -CA "$folder/ca.pem" -CAkey "$folder/ca.key" -CAcreateserial -days 2 \
    -extfile "$folder/server.ext" -out "$folder/server.pem" >/dev/null 2>&1
}

# make_feed_key FOLDER: a throwaway Ed25519 feed-signing key (FOLDER/feed-key.pem); prints its raw
# 32-byte public key in base64, as SUPublicEDKey holds it.
make_feed_key() {
  openssl genpkey -algorithm ed25519 -out "$1/feed-key.pem" 2>/dev/null
  openssl pkey -in "$1/feed-key.pem" -pubout -outform DER | tail -c 32 | base64 -w0
}
