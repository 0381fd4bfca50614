# The longest test processes, with the seconds each took in a full run of the sanitized tree on
# an idle 8-core machine. `ctest -j` starts the costliest tests first, but on a clean clone it
# has no timings of its own yet (Testing/Temporary/CTestCostData.txt): without these the longest
# suites start wherever they are registered, and the last of them form the tail of the run.
# A listed suite runs in a process of its own, or, when short, with other short listed suites of
# its binary (cmake/test_suites.cmake); one not listed costs 0 and shares a process with its
# neighbours; a listed one that is gone is ignored.
set(ORVANTA_TEST_COSTS
  platform_test.VideoJobsTest=159
  orvanta_backup_window_test.OrvantaBackupWindowTest=144
  core_test.UploadLoopTest=138
  backup_crash_test.BackupCrashTest=129
  sync_test.BackupKillMomentsTest=123
  backup_crash_test.BackupCrashMomentsTest=119
  app_test.DoctorReport=115
  sync_test.BackupKillTest=112
  orvanta_window_test.OrvantaCommandLineTest=90
  platform_test.ResizerTest=82
  sync_test.UploadVideoTest=70
  sync_test.UploadPhotoTest=70
  orvanta_export_window_test.OrvantaTakeoutWindowTest=63
  orvanta_window_test.OrvantaWindowTest=53
  platform_test.ImageDecodeTest=51
  orvanta_export_window_test.OrvantaDebugWindowTest=49
  media_cache_test.ProviderTest=49
  orvanta_export_window_test.OrvantaExportWindowTest=46
  core_test.LoginTest=39
  frontend=38
  core_test.Hosts/BucketUploadItemTest=30
  platform_test.LargePictureTest=30
  core_test.ServiceTrashTest=24
  face_test.ClusterServiceTest=23
  core_test.ShareTest=22
  core_test.UploadItemTest=20
  app_test.BackupTest=17
  core_test.ShareDelegatesTest=15
  core_test.CacheRequestsTest=14
  core_test.IndexControlTest=13
  core_test.GridDelegatesTest=12
  core_test.SettingsTest=11
  core_test.MediaUrlsTest=8
  core_test.SearchCategoriesTest=8
  core_test.MediaActionsTest=8
  core_test.PersonsTest=7
  core_test.LocalImportTest=7
  core_test.DebugTasksTest=7
  core_test.TasksTest=5)

# orvanta_test_cost(TEST OUT): the listed cost of TEST, or 0.
function(orvanta_test_cost test out)
  set(cost 0)
  foreach(entry IN LISTS ORVANTA_TEST_COSTS)
    if(entry MATCHES "^(.*)=([0-9]+)$" AND CMAKE_MATCH_1 STREQUAL test)
      set(cost ${CMAKE_MATCH_2})
    endif()
  endforeach()
  set(${out} ${cost} PARENT_SCOPE)
endfunction()
