# om_library(<target> SOURCES <files...> [HEADERS <files...>] [DEPS <targets...>])
#   A static library for one component folder. Its include root is the source tree, so headers are
#   included by their path from the top ("core/chan/queue.h"). HEADERS are its header set (see
#   om_headers).
function(om_library target)
  cmake_parse_arguments(ARG "" "" "SOURCES;HEADERS;DEPS" ${ARGN})
  add_library(${target} STATIC ${ARG_SOURCES})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(${target} PUBLIC ${ARG_DEPS} Threads::Threads)
  if(ARG_HEADERS)
    om_headers(${target} ${ARG_HEADERS})
  endif()
endfunction()

# om_headers(<target> <files...>)
#   Adds headers to the target's header set. With CMAKE_VERIFY_INTERFACE_HEADER_SETS on (the
#   default), the target all_verify_interface_header_sets compiles each of them alone, with only
#   the target's usage requirements: a header that leans on what its includer included first fails
#   there.
function(om_headers target)
  get_target_property(type ${target} TYPE)
  set(scope PUBLIC)
  if(type STREQUAL "INTERFACE_LIBRARY")
    set(scope INTERFACE)
  endif()
  # Compiled as C++ even for a target without C++ sources of its own (header-only libraries).
  set_source_files_properties(${ARGN} PROPERTIES LANGUAGE CXX)
  target_sources(${target} ${scope} FILE_SET HEADERS BASE_DIRS ${CMAKE_SOURCE_DIR} FILES ${ARGN})
endfunction()

# Unit suites not built for Windows, each for its POSIX-only test code (the production code they
# test is built and runs there): they fork, send POSIX signals to their own process or read file
# modes, which is the behaviour under test. (A suite whose other cases are portable keeps its
# POSIX-only ones in a file of their own, as agentsignals_test and logfile_mode_test do. Suites
# with Python peers run under wine with the peers started on Linux: test/windows/wine_peers.py.)
set(OM_WINDOWS_EXCLUDED_TESTS
  logfile_mode_test            # file modes through stat and umask; logfile_test runs everywhere
  prof_test                    # SIGPROF and signal-driven captures; prof_windows_test covers Windows
  locking_test                 # fork for the second holder; lock_windows_test covers Windows
  signals_test                 # kill(2) and pthread_sigmask; signals_windows_test covers Windows
  uptime_test                  # kill(2) of its own process
)

# Cases of the built suites left out under wine (a GoogleTest filter):
# - GoogleTest's Windows build has only its simple regular expressions (no brackets, braces or
#   groups), so cases that match output with extended ones cannot run there: the death tests of
#   fatal exits and panics, the log header and log file cases, the event identifier's form.
#   DialTest.WrapsOnlyWithAReadWriteLimit, SenderStartDeathTest.NoClientWithALoggerEndsTheProcess
#   and ChooserDeathTest.NoUsableAddressEndsTheProcess match their log lines the same way.
# - The network cases that start the build machine's Linux programs as peers (openssl s_server,
#   the HTTP and SOCKS proxies, the openssl tool for certificates): a Windows process under wine
#   cannot start and wait for them, so the test helper starts none there (xnet/testing).
# - ChainTest.SameIdentityAsBotocore runs botocore's credential chain as the reference, which a
#   Windows process under wine cannot start either.
# - OptionsTest.LoggingPlan expects "/" in the joined log path; Windows joins with "\".
# - ConfigTest.EachFileIsReadOncePerParse counts the bytes read in /proc/self/io, which under wine
#   counts wine's own reads (it maps files rather than reading them), not the program's.
# - RestrictToOneProcessorDeathTest.LeavesExactlyTheChosenProcessorToEveryThread checks that threads
#   started before the restriction are held too, which Linux needs; Windows sets one mask for the
#   whole process. Under wine the death test's child does not end after the process mask is set.
# - LogfileTest.RemovedFileIsRecreatedAtTheNextLine and FailedReopenFailsThatWriteOnly delete the
#   live file (or its folder) while the writer holds it open: wine, like Windows without POSIX
#   delete semantics, keeps a deleted file's name until its last handle closes (and refuses to
#   remove the folder), so there is no missing file to recreate.
#   LogfileTest.OnlyWellFormedBackupsAreListedCountedAndDeleted names a stranger with a trailing
#   dot, which Windows drops from file names (making it a well-formed backup).
set(OM_WINDOWS_EXCLUDED_CASES
  "-CatchPanicDeathTest.EscapingExceptionEndsWithStatus125:FatallnDeathTest.ExitsWithTheCallersStatus:LogDeathTest.FatalFunctionsExitWithStatusOne:LogTest.HeaderIsLocalDateAndTime:LogTest.UseLogfileSwitchesTheDestination:ClusterReportTest.DefaultEventIdentityAndClockAreFilled:OptionsTest.LoggingPlan:DialTest.WrapsOnlyWithAReadWriteLimit:SenderStartDeathTest.NoClientWithALoggerEndsTheProcess:ChooserDeathTest.NoUsableAddressEndsTheProcess:NetTest.SelfSignedCertificateRefusedUnlessVerificationIsOff:NetTest.TrustedCertificateIsCheckedAgainstTheHostName:NetTest.SystemRootsFromTheHashedDirectoryUnlessAFileIsNamed:NetTest.HttpProxyForwardsAndTunnels:NetTest.HttpProxyCredentials:NetTest.SocksProxyWithAndWithoutCredentials:NetTest.AutoUsesTheSocksProxyOfTheEnvironment:ChainTest.SameIdentityAsBotocore:ConfigTest.EachFileIsReadOncePerParse:RestrictToOneProcessorDeathTest.LeavesExactlyTheChosenProcessorToEveryThread:LogfileTest.RemovedFileIsRecreatedAtTheNextLine:LogfileTest.FailedReopenFailsThatWriteOnly:LogfileTest.OnlyWellFormedBackupsAreListedCountedAndDeleted:NetTest.BeforeTheSetUpProxiesComeFromTheEnvironment:NetTest.ASiblingTransportTrustsItsOwnRootsAlone:NetTest.BeforeTheSetUpHttpsGoesThroughTheEnvironmentsConnectProxy")

# om_test(<target> SOURCES <files...> [DEPS <targets...>] [WINE_PEERS <peers>])
#   A GoogleTest binary registered with CTest; each test case becomes its own CTest test.
#   WINE_PEERS: under wine, the Python peers the suite needs, started on Linux around each run by
#   test/windows/wine_peers.py (its docstring lists them); on Linux the suite starts its own.
function(om_test target)
  if(NOT OM_BUILD_TESTS)
    return()
  endif()
  if(WIN32 AND target IN_LIST OM_WINDOWS_EXCLUDED_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "WINE_PEERS" "SOURCES;DEPS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main Threads::Threads)
  if(WIN32)
    if(ARG_WINE_PEERS)
      om_wine_peers(${target} ${ARG_WINE_PEERS})
    endif()
    # Under wine: listed when the tests run rather than after every link.
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 120 DISCOVERY_MODE PRE_TEST
      TEST_FILTER "${OM_WINDOWS_EXCLUDED_CASES}" PROPERTIES TIMEOUT 300 LABELS unit ENVIRONMENT "WINEDEBUG=-all")
  else()
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 LABELS unit)
  endif()
endfunction()

# om_wine_peers(<target> <peers>)
#   Runs the Windows test program through test/windows/wine_peers.py, which starts the peers on
#   Linux first: a Windows program under wine cannot start a Linux program and wait for it.
function(om_wine_peers target peers)
  set_target_properties(${target} PROPERTIES CROSSCOMPILING_EMULATOR
    "python3;${CMAKE_SOURCE_DIR}/test/windows/wine_peers.py;${peers};${CMAKE_CROSSCOMPILING_EMULATOR}")
endfunction()
