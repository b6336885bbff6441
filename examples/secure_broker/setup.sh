#!/bin/sh
# SPDX-License-Identifier: MIT
# A mosquitto broker for quorvel bridges: TLS only, a login per node, and an
# ACL that lets each node publish only under its own name.
#
#   setup.sh DIR HOST PORT PREFIX NODE...
#
# DIR       where the certificates, password file, ACL and mosquitto.conf go
# HOST      the address (or DNS name) the bridges connect to; the broker's
#           certificate names it, and the bridges check that it does
# PORT      the broker's TLS port
# PREFIX    the bridges' topic prefix
# NODE...   one login per node; its password is made here, at random, into
#           DIR/NODE.password (only ever read from that file)
#
# Then: mosquitto -c DIR/mosquitto.conf, and for node B
#   quorvel_mqtt_relay --host HOST --port PORT --cafile DIR/ca.crt \
#       --username B --password-file DIR/B.password --prefix PREFIX ...
set -eu
dir=$1 host=$2 port=$3 prefix=$4
shift 4
sizing=$(cd "$(dirname "$0")/../broker" && pwd)/mosquitto.conf
umask 077
mkdir -p "$dir"
cd "$dir"

# 1. A CA of this system's own, and the broker's certificate signed by it.
#    The certificate must name HOST: an IP address as an IP subject
#    alternative name, a host name as a DNS one.
openssl req -x509 -newkey rsa:2048 -nodes -days 825 -subj "/CN=quorvel broker CA" \
    -keyout ca.key -out ca.crt 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj "/CN=$host" -keyout broker.key -out broker.csr 2>/dev/null
case $host in
    *[!0-9.]*) echo "subjectAltName=DNS:$host" > broker.ext ;;
    *) echo "subjectAltName=IP:$host" > broker.ext ;;
esac
openssl x509 -req -in broker.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 825 \
    -extfile broker.ext -out broker.crt 2>/dev/null

# 2. A login per node. The password goes to mosquitto_passwd on its
#    standard input (printf is built into the shell), never as an argument
#    that `ps` would show.
: > passwd
for node in "$@"; do
    openssl rand -base64 24 > "$node.password"
    password=$(cat "$node.password")
    printf '%s\n%s\n' "$password" "$password" | mosquitto_passwd passwd "$node" > /dev/null
done

# 3. The ACL: each node writes only its own topics and reads everyone's.
#    A login without lines here may do nothing at all.
for node in "$@"; do
    printf 'user %s\ntopic write %s/%s/#\ntopic read %s/+/#\n\n' "$node" "$prefix" "$node" "$prefix"
done > acl

# 4. The broker: TLS only, no anonymous clients.
cat > mosquitto.conf <<CONF
listener $port $host
cafile $dir/ca.crt
certfile $dir/broker.crt
keyfile $dir/broker.key
allow_anonymous false
password_file $dir/passwd
acl_file $dir/acl
persistence_location $dir/
CONF

# 5. Sized for the bridge: the settings of examples/broker/mosquitto.conf
#    but its listener and logins (docs/bridge.md, "A broker for the bridge").
grep -v -e '^#' -e '^$' -e '^listener ' -e '^allow_anonymous ' "$sizing" >> mosquitto.conf
