#!/usr/bin/env bash
# Makes a test certificate authority and the DDS Security files of the
# bridge and its remote clients, with openssl; withdraws a participant.
#
#   scripts/make-test-pki.sh [--days N] [--rtps NONE|SIGN|ENCRYPT] DIR WHO ...
#
#   bridge:HOST          the bridge of HOST (qivbridge --host HOST)
#   viewer:NAME[@HOST]   may read the cards, books and streams of HOST (all hosts without @HOST)
#   operator:NAME[@HOST] a viewer that may also send device requests to HOST
#   rogue:NAME           an operator whose certificate another CA signed: it cannot join
#   withdraw:NAME        withdraws NAME's certificate (for a bridge: withdraw:bridge-HOST)
#
# DIR/ca/ holds the CA (ca.pem and its key ca_key.pem: keep that key away
# from the machines) and its list of withdrawn certificates, crl.pem; DIR/NAME/
# (for a bridge: DIR/bridge-HOST/) holds what --security takes: ca.pem,
# identity.pem, identity_key.pem (readable by its owner only), governance.p7s,
# permissions.p7s (this participant's own grant, nobody else's) and, for a
# bridge, crl.pem.
# Naming someone again issues new files (a new key, certificate and grant);
# their subject carries the issue's number, so an older grant never fits a
# newer certificate. --days N: how long certificates and grants are valid
# (default 3650). --rtps: how whole messages are protected (default ENCRYPT).
# After withdraw:, copy DIR/ca/crl.pem to every bridge and restart it.
set -euo pipefail
usage() { sed -n '2,/^set -euo/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//'; }
days=3650
rtps=ENCRYPT
while [ $# -gt 0 ]; do
  case $1 in
    --days) [[ ${2:-} =~ ^[1-9][0-9]{0,4}$ ]] || { echo "make-test-pki: bad --days '${2:-}'" >&2; exit 2; }
            days=$2; shift 2 ;;
    --rtps) [[ ${2:-} =~ ^(NONE|SIGN|ENCRYPT)$ ]] || { echo "make-test-pki: bad --rtps '${2:-}'" >&2; exit 2; }
            rtps=$2; shift 2 ;;
    -h|--help) usage; exit 0 ;;
    -*) echo "make-test-pki: unknown option '$1'" >&2; usage >&2; exit 2 ;;
    *) break ;;
  esac
done
if [ $# -lt 2 ]; then
  usage >&2
  exit 2
fi
dir=$1; shift
umask 077
mkdir -p "$dir/ca"
org="QIVServer test"
ca=$dir/ca

key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }
selfsigned() {  # key cert subject
  openssl req -new -x509 -key "$1" -out "$2" -days "$days" -subj "$3" -sha256 2>/dev/null
}
signed() {  # key cert subject ca_cert ca_key serial
  openssl req -new -key "$1" -subj "$3" -sha256 2>/dev/null |
    openssl x509 -req -CA "$4" -CAkey "$5" -set_serial "$6" -out "$2" -days "$days" -sha256 2>/dev/null
}

[ -f "$ca/ca_key.pem" ] || { key "$ca/ca_key.pem"; selfsigned "$ca/ca_key.pem" "$ca/ca.pem" "/O=$org/CN=$org CA"; }
# The CA's books: the next serial number and the withdrawn certificates.
[ -f "$ca/next_serial" ] || echo 1000 > "$ca/next_serial"
[ -f "$ca/index.txt" ] || : > "$ca/index.txt"
cat > "$ca/openssl.cnf" <<CNF
[ca]
default_ca = site
[site]
database = $ca/index.txt
certificate = $ca/ca.pem
private_key = $ca/ca_key.pem
default_md = sha256
default_crl_days = $days
CNF
crl() {
  openssl ca -gencrl -config "$ca/openssl.cnf" -out "$ca/crl.pem" 2>/dev/null
  for b in "$dir"/bridge-*/; do
    [ -f "$b/identity.pem" ] && cp "$ca/crl.pem" "$b/crl.pem"
  done
  return 0
}

# A name goes into a subject, a partition and a file name: letters, digits, '.', '_', '-' only.
check_name() {
  [[ $1 =~ ^[A-Za-z0-9._-]{1,63}$ ]] || { echo "make-test-pki: bad name '$1'" >&2; exit 2; }
}

topics() { local t; for t in "$@"; do printf '<topic>%s</topic>' "$t"; done; }
partitions() { local p; for p in "$@"; do printf '<partition>%s</partition>' "$p"; done; }
rule() {  # publish|subscribe "topics" "partitions"
  printf '<%s><topics>%s</topics><partitions>%s</partitions></%s>' "$1" "$2" "$3" "$1"
}
sign() {  # in out ca_cert ca_key
  openssl smime -sign -in "$1" -text -out "$2" -signer "$3" -inkey "$4" 2>/dev/null
}

cat > "$ca/governance.xml" <<XML
<?xml version="1.0" encoding="UTF-8"?>
<dds xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">
  <domain_access_rules>
    <domain_rule>
      <domains><id_range><min>0</min><max>230</max></id_range></domains>
      <allow_unauthenticated_participants>false</allow_unauthenticated_participants>
      <enable_join_access_control>true</enable_join_access_control>
      <discovery_protection_kind>ENCRYPT</discovery_protection_kind>
      <liveliness_protection_kind>ENCRYPT</liveliness_protection_kind>
      <rtps_protection_kind>$rtps</rtps_protection_kind>
      <topic_access_rules>
        <topic_rule>
          <topic_expression>*</topic_expression>
          <enable_discovery_protection>true</enable_discovery_protection>
          <enable_liveliness_protection>true</enable_liveliness_protection>
          <enable_read_access_control>true</enable_read_access_control>
          <enable_write_access_control>true</enable_write_access_control>
          <metadata_protection_kind>ENCRYPT</metadata_protection_kind>
          <data_protection_kind>ENCRYPT</data_protection_kind>
        </topic_rule>
      </topic_access_rules>
    </domain_rule>
  </domain_access_rules>
</dds>
XML
sign "$ca/governance.xml" "$ca/governance.p7s" "$ca/ca.pem" "$ca/ca_key.pem"

now=$(date -u +%Y-%m-%dT%H:%M:%S)
until=$(date -u -d "+$days days" +%Y-%m-%dT%H:%M:%S)
names=()
withdrawn=0
for who in "$@"; do
  role=${who%%:*}; rest=${who#*:}
  [ "$role" != "$who" ] || { echo "make-test-pki: '$who' is not ROLE:NAME" >&2; exit 2; }
  if [ "$role" = withdraw ]; then
    check_name "$rest"
    [ -f "$dir/$rest/identity.pem" ] || { echo "make-test-pki: no participant '$rest' in $dir" >&2; exit 2; }
    openssl ca -config "$ca/openssl.cnf" -revoke "$dir/$rest/identity.pem" >/dev/null 2>&1 || {
      echo "make-test-pki: cannot withdraw '$rest'" >&2; exit 1; }
    withdrawn=1
    continue
  fi
  name=${rest%%@*}; host='*'
  [[ $rest == *@* ]] && host=${rest#*@}
  check_name "$name"; [ "$host" = '*' ] || check_name "$host"
  case $role in
    bridge) id="bridge-$name" ;;
    viewer|operator|rogue) id=$name ;;
    *) echo "make-test-pki: unknown role '$role'" >&2; exit 2 ;;
  esac
  out="$dir/$id"
  rm -rf "$out"
  mkdir -p "$out"
  serial=$(cat "$ca/next_serial"); echo $((serial + 1)) > "$ca/next_serial"
  # The subject names this issue: a grant of an earlier issue does not fit.
  subject="CN=$id,OU=issue-$serial,O=$org"
  key "$out/identity_key.pem"
  hostinfo="$(topics qiv2_host qiv2_card qiv2_books qiv2_feed_state)"
  case $role in
    bridge)
      allow="$(rule publish "$hostinfo$(topics qiv2_records qiv2_reply)" "$(partitions "qiv/$name" "qiv/$name/*")")"
      allow+="$(rule subscribe "$(topics qiv2_demand qiv2_request)" "$(partitions "qiv/$name")")" ;;
    viewer)
      allow="$(rule subscribe "$hostinfo$(topics qiv2_records)" "$(partitions "qiv/$host" "qiv/$host/s/*")")"
      allow+="$(rule publish "$(topics qiv2_demand)" "$(partitions "qiv/$host")")" ;;
    operator|rogue)
      allow="$(rule subscribe "$hostinfo$(topics qiv2_records qiv2_reply)" "$(partitions "qiv/$host" "qiv/$host/s/*" "qiv/$host/r/*")")"
      allow+="$(rule publish "$(topics qiv2_demand qiv2_request)" "$(partitions "qiv/$host")")" ;;
  esac
  # This participant's grant alone: its document goes to everyone it meets.
  {
    echo '<?xml version="1.0" encoding="UTF-8"?>'
    echo '<dds xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"><permissions>'
    echo "<grant name=\"$id\"><subject_name>$subject</subject_name>"
    echo "<validity><not_before>$now</not_before><not_after>$until</not_after></validity>"
    echo "<allow_rule><domains><id_range><min>0</min><max>230</max></id_range></domains>$allow</allow_rule>"
    echo "<default>DENY</default></grant></permissions></dds>"
  } > "$out/permissions.xml"
  if [ "$role" = rogue ]; then
    # Another CA, unknown to everyone else, which also signed its documents
    # (they grant it what an operator may do): it makes its participant, but
    # nobody of the site accepts its certificate.
    key "$out/rogue_ca_key.pem"
    selfsigned "$out/rogue_ca_key.pem" "$out/ca.pem" "/O=Elsewhere/CN=Elsewhere CA"
    signed "$out/identity_key.pem" "$out/identity.pem" "/O=$org/OU=issue-$serial/CN=$id" "$out/ca.pem" \
      "$out/rogue_ca_key.pem" "$serial"
    sign "$ca/governance.xml" "$out/governance.p7s" "$out/ca.pem" "$out/rogue_ca_key.pem"
    sign "$out/permissions.xml" "$out/permissions.p7s" "$out/ca.pem" "$out/rogue_ca_key.pem"
    rm -f "$out/rogue_ca_key.pem"
    : > "$out/rogue"
  else
    signed "$out/identity_key.pem" "$out/identity.pem" "/O=$org/OU=issue-$serial/CN=$id" "$ca/ca.pem" \
      "$ca/ca_key.pem" "$serial"
    cp "$ca/ca.pem" "$out/ca.pem"
    cp "$ca/governance.p7s" "$out/"
    sign "$out/permissions.xml" "$out/permissions.p7s" "$ca/ca.pem" "$ca/ca_key.pem"
  fi
  rm -f "$out/permissions.xml"
  chmod 600 "$out/identity_key.pem"
  names+=("$id")
done
crl
[ ${#names[@]} -eq 0 ] || echo "made $dir: ${names[*]}"
[ $withdrawn = 0 ] || echo "withdrawn; copy $ca/crl.pem to every bridge's folder and restart the bridge"
