# The folders the Linux and the Windows build both make, in the order they
# build on each other. Each build sets up the generators that embed the
# resources and the interface before including this, and adds its own window
# host and tests after it.
foreach(folder IN ITEMS resources base platform core ui desktop tools)
  add_subdirectory(${folder})
endforeach()
