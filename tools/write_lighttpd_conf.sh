#!/bin/sh
# write_lighttpd_conf.sh [--errors DIR] [--images ORIGIN] [--tls CERT KEY] --uploads DIR ADDR PORT WEBROOT SOCKET MAX_BODY_KB [USER]
# write_lighttpd_conf.sh [--errors DIR] [--images ORIGIN] --snippet WEBROOT SOCKET MAX_BODY_KB
#
# Prints the web server's configuration: the viewer's static files from
# WEBROOT, /webapi/ forwarded over FastCGI to SOCKET, the security headers on
# every answer. With USER (when started as root) it drops to that account.
# With --tls it serves HTTPS with lighttpd's own TLS (mod_openssl) from the
# PEM certificate CERT and key KEY, and sends HSTS.
# --images ORIGIN lets the page show images from that origin beside its own
# (the map's tiles: "vorna-webapid --map-tiles-origin" prints it; an empty
# ORIGIN changes nothing).
# --snippet prints instead the part that Debian's conf-available/ holds: the
# page at /viewer/ and /webapi/ added to the machine's lighttpd.
#
# Request bodies: MAX_BODY_KB is the server's body_limit in KiB, rounded up
# (vorna-webapid --body-limit-kib prints it), so that lighttpd refuses a
# larger body (413) from its Content-Length before it stores a byte of it,
# and a chunked one as soon as it grows past it. What it spools of the bodies
# it takes goes to the folder --uploads names (a folder of the run, writable
# by USER only), at most max-connections times MAX_BODY_KB there, and a
# request whose body stops coming for 20 s is ended.
#
# Under /webapi/ file answers stream to the client as it reads them (a slow
# client leaves at most a few chunks in a temporary file, never the whole
# answer) and ranges are not applied to them (the answer says
# "Accept-Ranges: none"). In the full configuration every answer lighttpd
# makes itself (a malformed request, headers or a body too large, the server
# behind busy or gone) is the API's JSON envelope from server/http_errors/,
# or from a copy of it in DIR that the web server's account can read. In the
# snippet only the answers under /webapi/ are: the machine's lighttpd serves
# other paths too, so a request that fails before its path is known is left
# to it.
set -eu
usage() {
    echo "usage: $0 [--errors DIR] [--images ORIGIN] [--tls CERT KEY] --uploads DIR ADDR PORT WEBROOT SOCKET MAX_BODY_KB [USER]" >&2
    echo "       $0 [--errors DIR] [--images ORIGIN] --snippet WEBROOT SOCKET MAX_BODY_KB" >&2
    exit 2
}
snippet="" cert="" key="" uploads="" images=""
errors=$(cd "$(dirname "$0")/../server/http_errors" && pwd)
while [ $# -gt 0 ]; do
    case $1 in
    --errors) [ $# -ge 2 ] || usage; errors=$2; shift 2 ;;
    --images) [ $# -ge 2 ] || usage; images=$2; shift 2 ;;
    --snippet) snippet=1; shift ;;
    --tls) [ $# -ge 3 ] || usage; cert=$2 key=$3; shift 3 ;;
    --uploads) [ $# -ge 2 ] || usage; uploads=$2; shift 2 ;;
    *) break ;;
    esac
done
if [ -n "$snippet" ]; then
    [ $# -eq 3 ] && [ -z "$cert$uploads" ] || usage
    addr="" port=0 webroot=$1 socket=$2 maxkb=$3 user=""
else
    [ $# -ge 5 ] && [ -n "$uploads" ] || usage
    addr=$1 port=$2 webroot=$3 socket=$4 maxkb=$5 user=${6:-}
fi

# Values go inside double quotes in the configuration.
for value in "$addr" "$webroot" "$socket" "$user" "$cert" "$key" "$errors" "$uploads"; do
    case $value in
    *'"'* | *'\'* | *'$'*) echo "$0: unsafe character in \"$value\"" >&2; exit 2 ;;
    esac
done
for number in "$port" "$maxkb"; do
    case $number in
    '' | *[!0-9]*) echo "$0: port and size must be numbers" >&2; exit 2 ;;
    esac
done
[ "$maxkb" -gt 0 ] || { echo "$0: MAX_BODY_KB must be at least 1" >&2; exit 2; }
# An origin alone: a scheme, a host and at most a port, nothing that could
# end the policy's directive or widen it further.
case $images in
'') ;;
http://*[!a-z0-9.:-]* | https://*[!a-z0-9.:-]*) echo "$0: --images takes an origin (https://host[:port])" >&2; exit 2 ;;
http://?* | https://?*) ;;
*) echo "$0: --images takes an origin (https://host[:port])" >&2; exit 2 ;;
esac
policy="default-src 'self'; frame-ancestors 'none'"
[ -z "$images" ] || policy="default-src 'self'; img-src 'self' $images; frame-ancestors 'none'"

# The headers every answer carries, static or not; HSTS only over HTTPS.
security_headers() {
    cat <<CONF
setenv.set-response-header = (
  "Content-Security-Policy" => "$policy",
  "X-Content-Type-Options" => "nosniff",
)
\$HTTP["scheme"] == "https" {
  setenv.add-response-header = (
    "Strict-Transport-Security" => "max-age=31536000",
  )
}
CONF
}

fastcgi() {
    cat <<CONF
fastcgi.server $1 ( "/webapi/" => ((
  "socket" => "$socket",
  "check-local" => "disable",
  # A refused connect makes lighttpd answer 503 (the envelope) and try
  # again after a second, rather than failing every request for longer.
  "disable-time" => 1,
)))
\$HTTP["url"] =~ "^/webapi/" {
  # A file answer goes to the client as fast as it reads and no faster: the
  # server behind waits (and ends a transfer that makes no progress) instead
  # of lighttpd keeping the whole file in memory or in a temporary file.
  server.stream-response-body = 2
  server.range-requests = "disable"
}
CONF
}

if [ -n "$snippet" ]; then
    cat <<CONF
# vorna-webapid: the photo viewer at /viewer/ and the web API at /webapi/,
# forwarded over FastCGI to the server's socket. Switch it on with
#   lighty-enable-mod vorna-webapid && systemctl reload lighttpd
server.modules += ( "mod_alias", "mod_redirect", "mod_setenv", "mod_fastcgi" )
alias.url += ( "/viewer/" => "$webroot/" )
\$HTTP["url"] == "/viewer" {
  url.redirect = ( "" => "/viewer/" )
}
# A body over the server's body_limit (here in KiB; "vorna-webapid
# --body-limit-kib" prints the value for the configuration) is refused with
# 413 before lighttpd stores any of it, and one that stops coming for 20 s is
# ended. The bodies it takes are spooled in the machine's server.upload-dirs
# (Debian's /var/cache/lighttpd/uploads; a setting of the whole server), at
# most server.max-connections times this limit.
\$HTTP["url"] =~ "^/(viewer|webapi)/" {
server.max-request-size = $maxkb
server.max-read-idle = 20
dir-listing.activate = "disable"
index-file.names = ( "index.html" )
$(security_headers)
}
$(fastcgi "+=")
# Every answer lighttpd makes itself under /webapi/ (a body too large, the
# server behind busy or gone) is the API's envelope, named by status; no
# static file is served there, so the error files' names can mean JSON.
\$HTTP["url"] =~ "^/webapi/" {
  server.errorfile-prefix = "$errors/status-"
  mimetype.assign = ( ".html" => "application/json" )
}

# HTTPS: the session cookie is then marked Secure and HSTS is sent. lighttpd
# reads the certificate and its key once, as root, at a full start, before it
# drops to www-data: after switching HTTPS on, "systemctl restart lighttpd"
# (a reload reads the key as www-data, fails, and takes lighttpd down).
# Either Debian's own module (package lighttpd-mod-openssl), which serves
# /etc/lighttpd/server.pem (certificate and key in one file, root's, 0600)
# on port 443:
#   lighty-enable-mod ssl && systemctl restart lighttpd
# or the same by hand here, naming the certificate (full chain) and its key:
#server.modules += ( "mod_openssl" )
#\$SERVER["socket"] == ":443" {
#  ssl.engine = "enable"
#  ssl.pemfile = "/etc/ssl/certs/vorna-webapid.pem"
#  ssl.privkey = "/etc/ssl/private/vorna-webapid.key"
#}
# Then send plain HTTP of the viewer and the API to HTTPS (the password is
# never sent in the clear):
#\$HTTP["scheme"] == "http" {
#  \$HTTP["url"] =~ "^/(viewer|webapi)(/|\$)" {
#    url.redirect = ( "" => "https://\${url.authority}\${url.path}\${qsa}" )
#  }
#}
CONF
    exit 0
fi

modules='"mod_setenv", "mod_fastcgi"'
[ -z "$cert" ] || modules="$modules, \"mod_openssl\""
cat <<CONF
server.modules = ( $modules )
server.document-root = "$webroot"
server.bind = "$addr"
server.port = $port
server.tag = ""
# A body over the server's limit is refused before it is stored; what is
# spooled goes to the run's own folder, and a body that stops coming for 20 s
# ends its request.
server.max-request-size = $maxkb
server.upload-dirs = ( "$uploads" )
server.max-read-idle = 20
server.follow-symlink = "disable"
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
$(security_headers)
$(fastcgi "=")
CONF
if [ -n "$cert" ]; then
    cat <<CONF
ssl.engine = "enable"
ssl.pemfile = "$cert"
ssl.privkey = "$key"
CONF
fi
if [ -n "$user" ]; then
    printf 'server.username = "%s"\nserver.groupname = "%s"\n' "$user" "$user"
fi
