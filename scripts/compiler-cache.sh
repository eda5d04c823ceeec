# Sourced by the build scripts (setup.sh, package.sh, test-sanitizers.sh), from the source folder:
# sets `launcher` to the CMake options that compile through ccache, when ccache is there, and
# makes the cache indifferent to where a build folder is. The package build (build-package/)
# compiles most of the test build's objects again, and a fresh machine has an empty cache, so
# objects must hit across build folders: paths under the source folder are hashed relative to the
# build folder (base_dir; a base_dir already configured, such as a parent of several clones, is
# kept), and the build folder itself is left out of the hash of objects with debug information
# (hash_dir; their debug information then names the folder that first compiled them).
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  if [ -z "${CCACHE_BASEDIR:-}" ] && [ -z "$(ccache --get-config base_dir 2>/dev/null)" ]; then
    export CCACHE_BASEDIR=$PWD
  fi
  export CCACHE_NOHASHDIR=1
fi
