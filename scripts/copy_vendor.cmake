# Copies the front-end libraries the page uses from node_modules into
# resources/static/vendor. Run by the build; the vendor folder is not committed.
file(MAKE_DIRECTORY "${DEST}")
set(VENDOR_FILES
  # "package/path/in/node_modules|file name in vendor"
)
foreach(entry ${VENDOR_FILES})
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 from)
  list(GET parts 1 to)
  if(NOT EXISTS "${SRC}/node_modules/${from}")
    message(FATAL_ERROR "missing node_modules/${from}: run scripts/setup")
  endif()
  file(COPY_FILE "${SRC}/node_modules/${from}" "${DEST}/${to}" ONLY_IF_DIFFERENT)
endforeach()
