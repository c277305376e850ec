#!/bin/sh
# write_lighttpd_conf.sh ADDR PORT WEBROOT SOCKET MAX_BODY_KB [USER]
#
# Prints the web server's configuration: the viewer's static files from
# WEBROOT, /webapi/ forwarded over FastCGI to SOCKET, the security headers on
# every answer. With USER (when started as root) it drops to that account.
set -eu
[ $# -ge 5 ] || { echo "usage: $0 ADDR PORT WEBROOT SOCKET MAX_BODY_KB [USER]" >&2; exit 2; }
addr=$1 port=$2 webroot=$3 socket=$4 maxkb=$5 user=${6:-}

# Values go inside double quotes in the configuration.
for value in "$addr" "$webroot" "$socket" "$user"; do
    case $value in
    *'"'* | *'\'* | *'$'*) echo "$0: unsafe character in \"$value\"" >&2; exit 2 ;;
    esac
done
case $port in
'' | *[!0-9]*) echo "$0: port must be a number" >&2; exit 2 ;;
esac

cat <<CONF
server.modules = ( "mod_setenv", "mod_fastcgi" )
server.document-root = "$webroot"
server.bind = "$addr"
server.port = $port
server.tag = ""
server.max-request-size = $maxkb
server.follow-symlink = "disable"
dir-listing.activate = "disable"
index-file.names = ( "index.html" )
mimetype.assign = (
  ".html" => "text/html; charset=utf-8",
  ".js" => "text/javascript; charset=utf-8",
  ".mjs" => "text/javascript; charset=utf-8",
  ".css" => "text/css; charset=utf-8",
  ".json" => "application/json",
  ".svg" => "image/svg+xml",
  ".png" => "image/png",
  ".jpg" => "image/jpeg",
  ".ico" => "image/x-icon",
)
setenv.set-response-header = (
  "Content-Security-Policy" => "default-src 'self'",
  "X-Content-Type-Options" => "nosniff",
)
fastcgi.server = ( "/webapi/" => ((
  "socket" => "$socket",
  "check-local" => "disable",
)))
CONF
if [ -n "$user" ]; then
    printf 'server.username = "%s"\nserver.groupname = "%s"\n' "$user" "$user"
fi
