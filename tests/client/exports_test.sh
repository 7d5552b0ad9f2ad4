#!/bin/sh
# LIBRARY HEADER: the library's dynamic symbols are the functions the header
# declares (qiv_*), all of them, and nothing else but the version node.
lib=$1 header=$2
defined=$(nm -D --defined-only "$lib" | awk '{print $3}' | sed 's/@.*//' | sort -u)
extra=$(echo "$defined" | grep -v -e '^qiv_' -e '^QIVCLIENT_1$')
if [ -n "$extra" ]; then echo "exported but not in the C interface:"; echo "$extra"; exit 1; fi
missing=0
for f in $(grep -o 'qiv_[a-z_]*(' "$header" | tr -d '(' | sort -u); do
  echo "$defined" | grep -qx "$f" || { echo "declared but not exported: $f"; missing=1; }
done
[ "$missing" -eq 0 ] && echo "exports match $(basename "$header")"
