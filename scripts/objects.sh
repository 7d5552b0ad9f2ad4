# Sourced by the scripts: where the platform layer keeps this user's named
# objects for the current QIV_NAMESPACE (docs/platform.md, "Names and files").
qiv_object_dir() {
  local uid base x=${XDG_RUNTIME_DIR:-}
  uid=$(id -u)
  if [[ $x == /* && -d $x && ! -L $x && $(stat -c '%u %a' "$x") == "$uid 700" ]]; then
    base=$x/qiv
  else
    base=/dev/shm/qiv-$uid
  fi
  local ns=${QIV_NAMESPACE:-}
  ns=${ns:0:64}
  echo "$base${ns:+/${ns//[^A-Za-z0-9_-]/_}}"
}
