# Run by cpack on the staged files before it packs them. The directories
# that the install made carry the umask of whoever ran cpack; a package
# installs them for everybody, so they get 0755 here, whatever that umask.
file(GLOB_RECURSE dirs LIST_DIRECTORIES true
     "${CPACK_TEMPORARY_DIRECTORY}/*")
foreach(path IN LISTS dirs)
  if(IS_DIRECTORY "${path}" AND NOT IS_SYMLINK "${path}")
    file(CHMOD "${path}" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE
         OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  endif()
endforeach()
