# The install steps around the copy of qv-dump that gives it its group and capability. Whoever can write
# the destination folder could swap the file between the copy and setcap and get their own program with
# the capability, so the folder must be root's alone, before the copy and after it, and the result is
# checked at the end. Included by the install rules, or run on its own:
#   cmake -DQV_DUMP_STEP=folder|file -DQV_DUMP_FILE=/usr/local/bin/qv-dump [-DQV_DUMP_GROUP=qv]
#         [-DQV_DUMP_SETCAP=ON] -P secure_install.cmake
# Step "folder" checks the destination folder before the copy, step "file" secures the copied file.
# With neither a group nor setcap nothing is secured, and nothing is checked (a package's staging area).

# The capability qv-dump needs: raw packet sockets, nothing else.
set(qv_dump_caps "cap_net_raw+ep")

# "uid:gid-name:gid:octal mode:type" of `path` itself (links not followed); empty when it does not exist.
function(qv_dump_stat path out)
  execute_process(COMMAND stat -c "%u:%G:%g:%a:%F" "${path}" OUTPUT_VARIABLE text ERROR_QUIET
                  RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0)
    set(text "")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# Fails unless `folder` and every folder above it that exists is a real folder (no link), owned by root
# and writable by nobody else. Missing folders at the end are skipped: the install makes them as root.
function(qv_dump_check_folders folder)
  if(NOT IS_ABSOLUTE "${folder}")
    message(FATAL_ERROR "qv-dump: the destination ${folder} is not an absolute path")
  endif()
  set(at "${folder}")
  set(more 1)
  while(more)
    qv_dump_stat("${at}" info)
    if(NOT info STREQUAL "")
      string(REPLACE ":" ";" fields "${info}")
      list(GET fields 0 uid)
      list(GET fields 3 mode)
      list(GET fields 4 type)
      # The group and other digits of the octal mode, write bit 2.
      string(REGEX MATCH "[0-7][0-7]$" last "00${mode}")
      set(writable 0)
      if(last MATCHES "[2367]")
        set(writable 1)
      endif()
      if(NOT type STREQUAL "directory")
        message(FATAL_ERROR "qv-dump: ${at} in the destination is a ${type}, not a folder "
                            "(install to a path without symbolic links)")
      endif()
      if(NOT uid EQUAL 0 OR NOT writable EQUAL 0)
        message(FATAL_ERROR "qv-dump: the destination folder ${at} (owner ${uid}, mode ${mode}) must be "
                            "owned by root and writable by nobody else: whoever can write it could swap "
                            "the file before it gets its capability. Install somewhere only root can write.")
      endif()
    endif()
    get_filename_component(up "${at}" DIRECTORY)
    if(up STREQUAL at OR up STREQUAL "")
      set(more 0)
    endif()
    set(at "${up}")
  endwhile()
endfunction()

function(qv_dump_secure file)
  get_filename_component(folder "${file}" DIRECTORY)
  qv_dump_check_folders("${folder}")
  qv_dump_stat("${file}" info)
  if(NOT info MATCHES "^0:[^:]*:[0-9]+:550:regular file$")
    message(FATAL_ERROR "qv-dump: ${file} is not the root-owned regular file of mode 0550 that was "
                        "installed (${info}); not securing it")
  endif()
  # The group goes first: changing a file's owner or group clears its capabilities. -h: a link put in
  # the file's place is changed itself, never what it points to.
  if(QV_DUMP_GROUP)
    execute_process(COMMAND chgrp -h "${QV_DUMP_GROUP}" "${file}" RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "qv-dump: chgrp -h ${QV_DUMP_GROUP} ${file} failed")
    endif()
  endif()
  if(QV_DUMP_SETCAP)
    execute_process(COMMAND setcap "${qv_dump_caps}" "${file}" RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "qv-dump: setcap ${qv_dump_caps} ${file} failed (run the install as root, or "
                          "configure with -DQV_DUMP_SETCAP=OFF and run setcap in the package's set-up)")
    endif()
  endif()
  # What the steps made: root's regular file, mode 0550, the group asked for, the capability and no other.
  qv_dump_stat("${file}" info)
  string(REPLACE ":" ";" fields "${info}")
  list(LENGTH fields n)
  if(NOT n EQUAL 5)
    message(FATAL_ERROR "qv-dump: ${file} is gone after securing it")
  endif()
  list(GET fields 0 uid)
  list(GET fields 1 group)
  list(GET fields 2 gid)
  list(GET fields 3 mode)
  list(GET fields 4 type)
  if(NOT uid EQUAL 0 OR NOT mode STREQUAL "550" OR NOT type STREQUAL "regular file")
    message(FATAL_ERROR "qv-dump: ${file} changed while it was secured (${info})")
  endif()
  if(QV_DUMP_GROUP AND NOT QV_DUMP_GROUP STREQUAL group AND NOT QV_DUMP_GROUP STREQUAL gid)
    message(FATAL_ERROR "qv-dump: ${file} has the group ${group}, not ${QV_DUMP_GROUP}")
  endif()
  if(QV_DUMP_SETCAP)
    execute_process(COMMAND getcap "${file}" OUTPUT_VARIABLE caps RESULT_VARIABLE rc
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT rc EQUAL 0 OR NOT caps STREQUAL "${file} cap_net_raw=ep")
      message(FATAL_ERROR "qv-dump: ${file} has the capabilities \"${caps}\", not cap_net_raw=ep")
    endif()
    message(STATUS "qv-dump: cap_net_raw=ep on ${file}")
  endif()
endfunction()

if(QV_DUMP_GROUP OR QV_DUMP_SETCAP)
  if(QV_DUMP_STEP STREQUAL "folder")
    get_filename_component(qv_dump_folder "${QV_DUMP_FILE}" DIRECTORY)
    qv_dump_check_folders("${qv_dump_folder}")
  elseif(QV_DUMP_STEP STREQUAL "file")
    qv_dump_secure("${QV_DUMP_FILE}")
  else()
    message(FATAL_ERROR "qv-dump: QV_DUMP_STEP must be folder or file, not \"${QV_DUMP_STEP}\"")
  endif()
endif()
