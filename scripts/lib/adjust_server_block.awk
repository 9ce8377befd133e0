# Sets each line of an nginx server block that is marked "# adjust" to the
# value given for its directive (-v server_name=... ssl_certificate=...
# ssl_certificate_key=... root=... port=... hosts="127.0.0.1 ::1"); the
# listen line keeps its parameters (ssl, http2) and is repeated for each
# address in hosts. A marked line whose directive has no value, or a value
# that finds no marked line, fails: a changed server block must not turn
# into one that silently listens or serves elsewhere.
BEGIN {
  value["server_name"] = server_name
  value["ssl_certificate"] = ssl_certificate
  value["ssl_certificate_key"] = ssl_certificate_key
  value["root"] = root
  value["listen"] = port
  for (directive in value)
    if (value[directive] == "") { print "no value given for " directive > "/dev/stderr"; failed = 1 }
}
/# adjust/ {
  directive = $1
  if (!(directive in value)) { print "no value for the adjusted line: " $0 > "/dev/stderr"; failed = 1; next }
  used[directive] = 1
  if (directive == "listen") {
    parameters = $0
    sub(/^[ \t]*listen[ \t]+[^ \t;]+/, "", parameters)
    sub(/;.*/, "", parameters)
    n = split(hosts, address, " ")
    for (k = 1; k <= n; k++)
      printf "    listen %s:%s%s;\n", (address[k] ~ /:/ ? "[" address[k] "]" : address[k]), port, parameters
  } else {
    printf "    %s %s;\n", directive, value[directive]
  }
  next
}
{ print }
END {
  for (directive in value)
    if (!(directive in used)) { print "no line marked \"# adjust\" sets " directive > "/dev/stderr"; failed = 1 }
  exit failed
}
