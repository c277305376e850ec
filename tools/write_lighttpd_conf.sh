#!/bin/sh
# write_lighttpd_conf.sh ADDR PORT WEBROOT SOCKET MAX_BODY_KB [USER]
#
# Prints the web server's configuration: the viewer's static files from
# WEBROOT, /webapi/ forwarded over FastCGI to SOCKET, the security headers on
# every answer. With USER (when started as root) it drops to that account.
#
# Under /webapi/ every answer lighttpd makes itself (a malformed request,
# headers or a body too large, the server behind busy or gone) is the API's
# JSON envelope from server/http_errors/, file answers stream to the client
# as it reads them (a slow client leaves at most a few chunks in a temporary
# file, never the whole answer), and ranges are not applied
# to them (the answer says "Accept-Ranges: none").
set -eu
errors=$(cd "$(dirname "$0")/../server/http_errors" && pwd)
[ $# -ge 5 ] || { echo "usage: $0 ADDR PORT WEBROOT SOCKET MAX_BODY_KB [USER]" >&2; exit 2; }
addr=$1 port=$2 webroot=$3 socket=$4 maxkb=$5 user=${6:-}

# Values go inside double quotes in the configuration.
for value in "$addr" "$webroot" "$socket" "$user" "$errors"; do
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
# A file answer goes to the client as fast as it reads and no faster: the
# server behind waits (and ends a transfer that makes no progress) instead
# of lighttpd buffering the whole file in memory or in a temporary file.
server.stream-response-body = 2
# Fewer connections than the server behind has room for in its socket's
# backlog, so that lighttpd never finds that socket full.
server.max-connections = 1024
server.max-fds = 4096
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
$(for file in "$errors"/status-*.html; do
    printf '  "%s" => "application/json",\n' "${file##*/}"
done)
)
# Every answer lighttpd makes itself is the API's envelope, named by status
# (the file names above are JSON), except under the page's own paths; a
# request that fails before its path is known (a malformed request line,
# headers too large, an unknown transfer coding) gets the envelope too.
server.errorfile-prefix = "$errors/status-"
\$HTTP["url"] !~ "^/webapi/" {
  server.errorfile-prefix = ""
}
setenv.set-response-header = (
  "Content-Security-Policy" => "default-src 'self'; frame-ancestors 'none'",
  "X-Content-Type-Options" => "nosniff",
)
fastcgi.server = ( "/webapi/" => ((
  "socket" => "$socket",
  "check-local" => "disable",
  # A refused connect makes lighttpd answer 503 (the envelope below) and try
  # again after a second, rather than failing every request for longer.
  "disable-time" => 1,
)))
\$HTTP["url"] =~ "^/webapi/" {
  server.range-requests = "disable"
}
CONF
if [ -n "$user" ]; then
    printf 'server.username = "%s"\nserver.groupname = "%s"\n' "$user" "$user"
fi
