# Built-in settings of the wizard. Every endpoint is a cache variable so that
# a build can point the wizard elsewhere (the sandbox tests point it at
# loopback servers); the values become constants in build_settings.h.

set(TARNWICK_API_BASE_URL_DEFAULT "https://api.plovera.com"
    CACHE STRING "The service's default API base address")
set(TARNWICK_PERSONAL_CENTER_URL "https://www.plovera.com/tools/dashboard.html"
    CACHE STRING "The service's page for creating API keys")
set(TARNWICK_API_CHECK_URLS
    "https://cdn.jsdelivr.net/gh/quenberry/tarnwick-config@main/api.json;https://raw.githubusercontent.com/quenberry/tarnwick-config/main/api.json"
    CACHE STRING "The two addresses of the remote configuration document, ';'-separated")
set(TARNWICK_NPM_REGISTRY "https://registry.npmmirror.com"
    CACHE STRING "The npm mirror registry tried first")
set(TARNWICK_NPM_REGISTRY_OFFICIAL ""
    CACHE STRING "The official npm registry (empty: npm's own built-in default)")
set(TARNWICK_HOMEBREW_MIRRORS
    "https://mirrors.tuna.tsinghua.edu.cn/homebrew-bottles;https://mirrors.ustc.edu.cn/homebrew-bottles"
    CACHE STRING "Bottle addresses of the two Homebrew mirrors, ';'-separated")
set(TARNWICK_HOMEBREW_INSTALL_URL
    "https://raw.githubusercontent.com/Homebrew/install/HEAD/install.sh"
    CACHE STRING "Homebrew's official install script")
# How Homebrew itself is installed through the two mirrors above (same
# order) when the official script leaves no brew; src/config.h cites each
# mirror's help page. An installer address ending in ".git" is a repository
# whose install.sh is run after a shallow clone; any other is the script.
set(TARNWICK_HOMEBREW_MIRROR_INSTALLERS
    "https://mirrors.tuna.tsinghua.edu.cn/git/homebrew/install.git;https://mirrors.ustc.edu.cn/misc/brew-install.sh"
    CACHE STRING "Homebrew's installer on each of the two mirrors, ';'-separated")
set(TARNWICK_HOMEBREW_MIRROR_GIT
    "https://mirrors.tuna.tsinghua.edu.cn/git/homebrew;https://mirrors.ustc.edu.cn"
    CACHE STRING "The folder holding brew.git on each mirror, ';'-separated")
# A mirror's homebrew-core.git, only where its help page still documents one
# (USTC withdrew its copy in June 2026); empty: none is set for that mirror.
set(TARNWICK_HOMEBREW_MIRROR_CORE_GIT
    "https://mirrors.tuna.tsinghua.edu.cn/git/homebrew/homebrew-core.git;"
    CACHE STRING "Each mirror's homebrew-core.git, or empty, ';'-separated")
set(TARNWICK_KEY_PREFIX "sk-" CACHE STRING "The key prefix the key prompt names")
# Where the wizard looks for Homebrew and the tools it installs, and what the
# launch script and the tool environment put first on PATH. A test build
# points them into a sandbox folder so that the machine's own Homebrew is
# never found.
set(TARNWICK_HOMEBREW_PREFIXES "/opt/homebrew;/usr/local"
    CACHE STRING "The two Homebrew prefixes searched in order, ';'-separated")

# Time limits of the Homebrew and Node.js install scripts (src/config.h):
# how long a download may crawl below 1,000 bytes a second, how long an
# installer script's download may take, and each source's attempt. The
# sandbox's build makes them short so that its stalled sources give way in
# seconds.
set(TARNWICK_LOW_SPEED_SECONDS 30 CACHE STRING
    "Seconds a download may stay below 1,000 bytes a second")
set(TARNWICK_SCRIPT_DOWNLOAD_SECONDS 60 CACHE STRING
    "Seconds an installer script's download may take")
set(TARNWICK_HOMEBREW_ATTEMPT_SECONDS 210 CACHE STRING
    "Seconds each Homebrew source's attempt may take")
set(TARNWICK_NODE_ATTEMPT_SECONDS 180 CACHE STRING
    "Seconds each Node.js source's attempt may take")
foreach(v TARNWICK_LOW_SPEED_SECONDS TARNWICK_SCRIPT_DOWNLOAD_SECONDS
          TARNWICK_HOMEBREW_ATTEMPT_SECONDS TARNWICK_NODE_ATTEMPT_SECONDS)
  if(NOT "${${v}}" MATCHES "^[1-9][0-9]?[0-9]?$")
    message(FATAL_ERROR "${v}: \"${${v}}\" must be a whole number of seconds from 1 to 999")
  endif()
endforeach()

function(tarnwick_split_pair var)
  list(LENGTH ${var} n)
  if(NOT n EQUAL 2)
    message(FATAL_ERROR "${var} must hold exactly two values separated by ';'")
  endif()
  list(GET ${var} 0 first)
  list(GET ${var} 1 second)
  set(${var}_1 "${first}" PARENT_SCOPE)
  set(${var}_2 "${second}" PARENT_SCOPE)
endfunction()

tarnwick_split_pair(TARNWICK_API_CHECK_URLS)
set(TARNWICK_API_CHECK_URL_1 "${TARNWICK_API_CHECK_URLS_1}")
set(TARNWICK_API_CHECK_URL_2 "${TARNWICK_API_CHECK_URLS_2}")
tarnwick_split_pair(TARNWICK_HOMEBREW_PREFIXES)
# Each becomes a PATH entry (so no colon) inside double quotes in the launch
# script and a C++ string literal; "/" alone or a trailing slash would give
# "//bin".
foreach(_prefix IN ITEMS "${TARNWICK_HOMEBREW_PREFIXES_1}" "${TARNWICK_HOMEBREW_PREFIXES_2}")
  if(NOT _prefix MATCHES "^/" OR _prefix MATCHES "/$" OR _prefix MATCHES "[\"\\\\\n\r\t:]")
    message(FATAL_ERROR "TARNWICK_HOMEBREW_PREFIXES: \"${_prefix}\" must be an absolute path without "
                        "a trailing slash, quotes, backslashes, colons or control characters")
  endif()
endforeach()
set(TARNWICK_HOMEBREW_PREFIX_1 "${TARNWICK_HOMEBREW_PREFIXES_1}")
set(TARNWICK_HOMEBREW_PREFIX_2 "${TARNWICK_HOMEBREW_PREFIXES_2}")
tarnwick_split_pair(TARNWICK_HOMEBREW_MIRRORS)
set(TARNWICK_HOMEBREW_MIRROR_1 "${TARNWICK_HOMEBREW_MIRRORS_1}")
set(TARNWICK_HOMEBREW_MIRROR_2 "${TARNWICK_HOMEBREW_MIRRORS_2}")
tarnwick_split_pair(TARNWICK_HOMEBREW_MIRROR_INSTALLERS)
set(TARNWICK_HOMEBREW_MIRROR_INSTALLER_1 "${TARNWICK_HOMEBREW_MIRROR_INSTALLERS_1}")
set(TARNWICK_HOMEBREW_MIRROR_INSTALLER_2 "${TARNWICK_HOMEBREW_MIRROR_INSTALLERS_2}")
tarnwick_split_pair(TARNWICK_HOMEBREW_MIRROR_GIT)  # gives _GIT_1 and _GIT_2
tarnwick_split_pair(TARNWICK_HOMEBREW_MIRROR_CORE_GIT)  # _CORE_GIT_1 and _CORE_GIT_2
# What the install body downloads and runs: HTTPS only, plain HTTP only on
# loopback (the sandbox's servers); only characters an address needs, and
# no trailing slash where a path is appended.
foreach(v TARNWICK_HOMEBREW_MIRROR_INSTALLER_1 TARNWICK_HOMEBREW_MIRROR_INSTALLER_2
          TARNWICK_HOMEBREW_MIRROR_GIT_1 TARNWICK_HOMEBREW_MIRROR_GIT_2)
  if(NOT "${${v}}" MATCHES "^(https://[^/]|http://(127\\.0\\.0\\.1|localhost)[:/])"
     OR "${${v}}" MATCHES "[^A-Za-z0-9._~:/?#@!&+,=%-]|/$")
    message(FATAL_ERROR "${v}: \"${${v}}\" must be an https:// address (http:// only on "
                        "127.0.0.1 or localhost) of letters, digits and ._~:/?#@!&+,=%- "
                        "without a trailing slash")
  endif()
endforeach()
foreach(v TARNWICK_HOMEBREW_MIRROR_CORE_GIT_1 TARNWICK_HOMEBREW_MIRROR_CORE_GIT_2)
  if(NOT "${${v}}" STREQUAL ""
     AND (NOT "${${v}}" MATCHES "^(https://[^/]|http://(127\\.0\\.0\\.1|localhost)[:/])"
          OR "${${v}}" MATCHES "[^A-Za-z0-9._~:/?#@!&+,=%-]|/$"))
    message(FATAL_ERROR "${v}: \"${${v}}\" must be empty or an https:// address (http:// only "
                        "on 127.0.0.1 or localhost) of letters, digits and ._~:/?#@!&+,=%- "
                        "without a trailing slash")
  endif()
endforeach()

# The official registry is npm's own default, asked of npm itself with no
# user or global configuration and no npm_config_* variables in effect.
set(_official "${TARNWICK_NPM_REGISTRY_OFFICIAL}")
if(_official STREQUAL "")
  find_program(TARNWICK_NPM npm)
  if(NOT TARNWICK_NPM)
    message(FATAL_ERROR
      "TARNWICK_NPM_REGISTRY_OFFICIAL is not set and npm was not found to read its default "
      "registry. Install Node.js with npm, or pass -DTARNWICK_NPM_REGISTRY_OFFICIAL=<address>.")
  endif()
  set(_npm_home ${CMAKE_BINARY_DIR}/npm-default-home)
  file(MAKE_DIRECTORY ${_npm_home})
  execute_process(
    COMMAND env -i PATH=$ENV{PATH} HOME=${_npm_home}
            ${TARNWICK_NPM} config get registry --userconfig=${_npm_home}/no-user-npmrc
            --globalconfig=${_npm_home}/no-global-npmrc
    OUTPUT_VARIABLE _official
    ERROR_VARIABLE _npm_err
    RESULT_VARIABLE _npm_rc
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT _npm_rc EQUAL 0 OR _official STREQUAL "")
    message(FATAL_ERROR "Could not read npm's default registry (npm config get registry): ${_npm_err}")
  endif()
endif()
string(REGEX REPLACE "/+$" "" TARNWICK_NPM_REGISTRY_OFFICIAL_VALUE "${_official}")
set(TARNWICK_NPM_REGISTRY_OFFICIAL "${TARNWICK_NPM_REGISTRY_OFFICIAL_VALUE}")

foreach(v TARNWICK_API_BASE_URL_DEFAULT TARNWICK_PERSONAL_CENTER_URL TARNWICK_API_CHECK_URL_1
          TARNWICK_API_CHECK_URL_2 TARNWICK_NPM_REGISTRY TARNWICK_NPM_REGISTRY_OFFICIAL
          TARNWICK_HOMEBREW_MIRROR_1 TARNWICK_HOMEBREW_MIRROR_2 TARNWICK_HOMEBREW_INSTALL_URL
          TARNWICK_HOMEBREW_MIRROR_INSTALLER_1 TARNWICK_HOMEBREW_MIRROR_INSTALLER_2
          TARNWICK_HOMEBREW_MIRROR_GIT_1 TARNWICK_HOMEBREW_MIRROR_GIT_2
          TARNWICK_HOMEBREW_MIRROR_CORE_GIT_1 TARNWICK_HOMEBREW_MIRROR_CORE_GIT_2 TARNWICK_KEY_PREFIX)
  if("${${v}}" MATCHES "[\"\\\\\n]")
    message(FATAL_ERROR "${v} must not hold quotes, backslashes or line breaks")
  endif()
endforeach()
message(STATUS "Official npm registry: ${TARNWICK_NPM_REGISTRY_OFFICIAL}")
