# Run by CPack (CPACK_PRE_BUILD_SCRIPTS) on the staging tree of the Debian
# package, after the install step and before the archive is made. Here go
# what only the package has, so that cmake --install leaves an existing
# /etc/vorn alone and installs plain manual pages:
#   - the manual pages compressed (gzip -9n: no name or time stamp, so the
#     package is the same for the same sources);
#   - the copyright file and the changelog, compressed;
#   - the configuration skeleton in /etc/vorn (conffiles, see
#     CMakeLists.txt): passwd 0600, systems 0640 in the archive, whose owner
#     is root; postinst gives them to uucp with dpkg-statoverride;
#   - lintian's overrides.
cmake_minimum_required(VERSION 3.25)
set(src "${CPACK_VORN_SOURCE_DIR}")
set(root "${CPACK_TEMPORARY_DIRECTORY}")
if(NOT IS_DIRECTORY "${root}/usr")
  message(FATAL_ERROR "package-tree.cmake: no usr/ in the staging tree ${root}")
endif()
find_program(GZIP gzip REQUIRED)

file(GLOB_RECURSE pages "${root}/usr/share/man/*")
foreach(page IN LISTS pages)
  if(NOT page MATCHES "\\.gz$")
    execute_process(COMMAND "${GZIP}" -9nf "${page}" COMMAND_ERROR_IS_FATAL ANY)
  endif()
endforeach()

# file(INSTALL) would honour the DESTDIR CPack sets: files are copied.
# put SOURCE DESTINATION MODE...
function(put source destination)
  get_filename_component(dir "${destination}" DIRECTORY)
  file(MAKE_DIRECTORY "${dir}")
  file(COPY_FILE "${source}" "${destination}")
  file(CHMOD "${destination}" PERMISSIONS ${ARGN})
endfunction()
set(r644 OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

set(doc "${root}/usr/share/doc/vornlink")
put("${src}/packaging/copyright" "${doc}/copyright" ${r644})
put("${src}/packaging/changelog" "${doc}/changelog" ${r644})
execute_process(COMMAND "${GZIP}" -9nf "${doc}/changelog" COMMAND_ERROR_IS_FATAL ANY)

foreach(file vorn.rc uucp.rc tcp.MDM permissn)
  put("${src}/packaging/etc/vorn/${file}" "${root}/etc/vorn/${file}" ${r644})
endforeach()
put("${src}/packaging/etc/vorn/systems" "${root}/etc/vorn/systems" OWNER_READ OWNER_WRITE GROUP_READ)
put("${src}/packaging/etc/vorn/passwd" "${root}/etc/vorn/passwd" OWNER_READ OWNER_WRITE)
file(CHMOD "${root}/etc/vorn" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
     WORLD_READ WORLD_EXECUTE)

put("${src}/packaging/lintian-overrides" "${root}/usr/share/lintian/overrides/vornlink" ${r644})
