#!/usr/bin/env bash
# Makes a test certificate authority and the DDS Security files of the
# bridge and its remote clients, with openssl:
#
#   scripts/make-test-pki.sh DIR ROLE:NAME[@HOST] ...
#
#   bridge:HOST          the bridge of HOST (qivbridge --host HOST)
#   viewer:NAME[@HOST]   may read the cards, books and streams of HOST (all hosts without @HOST)
#   operator:NAME[@HOST] a viewer that may also send device requests to HOST
#   rogue:NAME           an operator whose certificate another CA signed: it cannot join
#
# DIR/ca/ holds the CA (ca.pem and its key ca_key.pem: keep that key away
# from the machines); DIR/NAME/ (for a bridge: DIR/bridge-HOST/) holds what
# --security takes: ca.pem, identity.pem, identity_key.pem (readable by its
# owner only), governance.p7s and permissions.p7s. One governance document
# (authenticated participants only, everything encrypted) and one
# permissions document with a grant per participant, both signed by the CA.
# A site starts from these and replaces the test CA with its own.
set -euo pipefail
if [ $# -lt 2 ]; then
  sed -n '2,20p' "$0" | sed 's/^# \{0,1\}//'
  exit 2
fi
dir=$1; shift
umask 077
mkdir -p "$dir/ca"
org="QIVServer test"
days=3650

key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }
selfsigned() {  # key cert subject
  openssl req -new -x509 -key "$1" -out "$2" -days "$days" -subj "$3" -sha256 2>/dev/null
}
signed() {  # key cert subject ca_cert ca_key
  openssl req -new -key "$1" -subj "$3" -sha256 2>/dev/null |
    openssl x509 -req -CA "$4" -CAkey "$5" -CAcreateserial -out "$2" -days "$days" -sha256 2>/dev/null
}

[ -f "$dir/ca/ca_key.pem" ] || { key "$dir/ca/ca_key.pem"; selfsigned "$dir/ca/ca_key.pem" "$dir/ca/ca.pem" "/O=$org/CN=$org CA"; }

# A name goes into a subject, a partition and a file name: letters, digits, '.', '_', '-' only.
check_name() {
  [[ $1 =~ ^[A-Za-z0-9._-]{1,63}$ ]] || { echo "make-test-pki: bad name '$1'" >&2; exit 2; }
}

topics() { local t; for t in "$@"; do printf '<topic>%s</topic>' "$t"; done; }
partitions() { local p; for p in "$@"; do printf '<partition>%s</partition>' "$p"; done; }
rule() {  # publish|subscribe "topics" "partitions"
  printf '<%s><topics>%s</topics><partitions>%s</partitions></%s>' "$1" "$2" "$3" "$1"
}

grants=""
names=()
rogues=()
for who in "$@"; do
  role=${who%%:*}; rest=${who#*:}
  name=${rest%%@*}; host='*'
  [[ $rest == *@* ]] && host=${rest#*@}
  check_name "$name"; [ "$host" = '*' ] || check_name "$host"
  case $role in
    bridge) id="bridge-$name" ;;
    viewer|operator|rogue) id=$name ;;
    *) echo "make-test-pki: unknown role '$role'" >&2; exit 2 ;;
  esac
  out="$dir/$id"
  mkdir -p "$out"
  subject="CN=$id,O=$org"
  key "$out/identity_key.pem"
  if [ "$role" = rogue ]; then
    # Another CA, unknown to everyone else.
    key "$out/rogue_ca_key.pem"
    selfsigned "$out/rogue_ca_key.pem" "$out/rogue_ca.pem" "/O=Elsewhere/CN=Elsewhere CA"
    signed "$out/identity_key.pem" "$out/identity.pem" "/O=$org/CN=$id" "$out/rogue_ca.pem" "$out/rogue_ca_key.pem"
  else
    signed "$out/identity_key.pem" "$out/identity.pem" "/O=$org/CN=$id" "$dir/ca/ca.pem" "$dir/ca/ca_key.pem"
  fi
  cp "$dir/ca/ca.pem" "$out/ca.pem"
  names+=("$id")
  [ "$role" = rogue ] && rogues+=("$id")
  hostinfo="$(topics qiv_host qiv_card qiv_books qiv_feed_state)"
  case $role in
    bridge)
      allow="$(rule publish "$hostinfo$(topics qiv_records qiv_reply)" "$(partitions "qiv/$name" "qiv/$name/*")")"
      allow+="$(rule subscribe "$(topics qiv_demand qiv_request)" "$(partitions "qiv/$name")")" ;;
    viewer)
      allow="$(rule subscribe "$hostinfo$(topics qiv_records)" "$(partitions "qiv/$host" "qiv/$host/s/*")")"
      allow+="$(rule publish "$(topics qiv_demand)" "$(partitions "qiv/$host")")" ;;
    operator|rogue)
      allow="$(rule subscribe "$hostinfo$(topics qiv_records qiv_reply)" "$(partitions "qiv/$host" "qiv/$host/s/*" "qiv/$host/r/*")")"
      allow+="$(rule publish "$(topics qiv_demand qiv_request)" "$(partitions "qiv/$host")")" ;;
  esac
  grants+="<grant name=\"$id\"><subject_name>$subject</subject_name>"
  grants+="<validity><not_before>2020-01-01T00:00:00</not_before><not_after>2099-12-31T23:59:59</not_after></validity>"
  grants+="<allow_rule><domains><id_range><min>0</min><max>230</max></id_range></domains>$allow</allow_rule>"
  grants+="<default>DENY</default></grant>"
done

cat > "$dir/ca/governance.xml" <<XML
<?xml version="1.0" encoding="UTF-8"?>
<dds xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">
  <domain_access_rules>
    <domain_rule>
      <domains><id_range><min>0</min><max>230</max></id_range></domains>
      <allow_unauthenticated_participants>false</allow_unauthenticated_participants>
      <enable_join_access_control>true</enable_join_access_control>
      <discovery_protection_kind>ENCRYPT</discovery_protection_kind>
      <liveliness_protection_kind>ENCRYPT</liveliness_protection_kind>
      <rtps_protection_kind>NONE</rtps_protection_kind>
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
{
  echo '<?xml version="1.0" encoding="UTF-8"?>'
  echo '<dds xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">'
  echo "<permissions>$grants</permissions></dds>"
} > "$dir/ca/permissions.xml"
for doc in governance permissions; do
  openssl smime -sign -in "$dir/ca/$doc.xml" -text -out "$dir/ca/$doc.p7s" \
    -signer "$dir/ca/ca.pem" -inkey "$dir/ca/ca_key.pem" 2>/dev/null
done
for id in "${names[@]}"; do
  cp "$dir/ca/governance.p7s" "$dir/ca/permissions.p7s" "$dir/$id/"
  chmod 600 "$dir/$id/identity_key.pem"
done
# A rogue trusts its own CA, which also signed its documents (they grant it
# what an operator may do): it makes its participant, but nobody of the site
# accepts its certificate.
for id in "${rogues[@]}"; do
  out="$dir/$id"
  cp "$out/rogue_ca.pem" "$out/ca.pem"
  for doc in governance permissions; do
    openssl smime -sign -in "$dir/ca/$doc.xml" -text -out "$out/$doc.p7s" \
      -signer "$out/rogue_ca.pem" -inkey "$out/rogue_ca_key.pem" 2>/dev/null
  done
  rm -f "$out/rogue_ca_key.pem" "$out/rogue_ca.pem" "$out/rogue_ca.srl"
done
echo "made $dir: ${names[*]}"
