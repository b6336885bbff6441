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
# Run as a normal user, the broker is started by that user and reads its
# files as theirs. Run as root, the broker drops to the user "mosquitto"
# before it reads its password file, ACL and key: those (and DIR, to pass
# through) are made that user's; the CA's key and the nodes' passwords stay
# root's alone. It ends by listing what it made and the command that
# starts the broker.
set -eu
if [ $# -lt 5 ]; then
    echo "usage: setup.sh DIR HOST PORT PREFIX NODE..." >&2
    exit 2
fi
dir=$1 host=$2 port=$3 prefix=$4
shift 4
sizing=$(cd "$(dirname "$0")" && pwd)/../broker/mosquitto.conf
umask 077
mkdir -p "$dir"
cd "$dir"
dir=$(pwd) # the configuration names its files by absolute paths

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
CONF

# 5. Sized for the bridge: the queue limit and nodelay of
#    examples/broker/mosquitto.conf (docs/bridge.md, "A broker for the
#    bridge"). Persistence is the operator's: its file must be writable by
#    the broker's user.
grep -e '^set_tcp_nodelay ' -e '^max_queued_messages ' "$sizing" >> mosquitto.conf

# 6. Who reads what: the broker's user its own files, nobody else the keys.
broker_user=$(id -un)
if [ "$(id -u)" -eq 0 ]; then
    broker_user=mosquitto
    if ! id -u "$broker_user" > /dev/null 2>&1; then
        echo "setup.sh: run as root, but there is no user $broker_user for the broker to drop to" >&2
        exit 1
    fi
    chown "$broker_user" broker.key broker.crt passwd acl mosquitto.conf
    chmod 711 "$dir"         # the broker passes through, lists nothing
fi
chmod 644 ca.crt broker.crt  # certificates are public
rm -f broker.csr broker.ext ca.srl

echo "Made in $dir:"
echo "  ca.crt, ca.key          the CA: give ca.crt to every node; move ca.key off this machine"
echo "  broker.crt, broker.key  the broker's certificate for $host, and its key (read by $broker_user only)"
for node in "$@"; do
    echo "  $node.password        $node's password (give it to $node; readable by $(id -un) only)"
done
echo "  passwd, acl             the logins and what each may publish ($prefix/NODE/#)"
echo "  mosquitto.conf          TLS on $host:$port, no anonymous clients"
echo "Start the broker with:"
echo "  mosquitto -c $dir/mosquitto.conf"
