# Clones REPOSITORY into DIR at REF: an empty REF takes the repository's
# default branch, a full commit id is checked out and confirmed after the
# clone, any other text names a branch or tag. A clone that cannot be brought
# to the pinned commit is removed, so no unconfirmed code stays behind.
# A failed clone returns git's own status, which the script ends with.
clone_source() {
  local repository=$1 ref=$2 dir=$3
  if [ -z "$ref" ]; then
    git clone -- "$repository" "$dir" || return
  elif [[ $ref =~ ^[0-9a-f]{40}$ ]]; then
    git clone -- "$repository" "$dir" || return
    if ! git -C "$dir" checkout -q --detach "$ref" ||
      [ "$(git -C "$dir" rev-parse HEAD)" != "$ref" ]; then
      echo "ERROR: $repository has no commit $ref" >&2
      rm -rf -- "${dir:?}"
      return 1
    fi
  else
    git clone --branch "$ref" -- "$repository" "$dir" || return
  fi
}
