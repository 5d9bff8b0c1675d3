# The release address compiled into the update check (QB_RELEASES_URL): empty,
# for a build that checks for no update, or an https address. A plain-http
# address would let anyone on the way answer "the new version" with their own
# download links, so it stops the configuration. CMakeLists.txt includes this
# file; the tests run it alone:
#   cmake -DQB_RELEASES_URL=ADDRESS -P scripts/releases_url.cmake
function(qb_check_releases_url url)
  if(url STREQUAL "")
    return()
  endif()
  # Host, optional port, and a path of the characters a release address uses
  # (no blanks, quotes or backslashes: the address becomes a C++ string).
  if(NOT url MATCHES "^https://[A-Za-z0-9.-]+(:[0-9]+)?/[A-Za-z0-9._~/%:@!&=+,?#()*-]*$")
    message(FATAL_ERROR
      "QB_RELEASES_URL must be empty or an https address of the latest release, "
      "for example https://api.github.com/repos/OWNER/REPO/releases/latest; got: ${url}")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE)
  qb_check_releases_url("${QB_RELEASES_URL}")
endif()
