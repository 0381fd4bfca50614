# The longest test processes, with the seconds each took in a full run of the sanitized tree on
# an idle 8-core machine. `ctest -j` starts the costliest tests first, but on a clean clone it
# has no timings of its own yet (Testing/Temporary/CTestCostData.txt): without these the longest
# suites start wherever they are registered, and the last of them form the tail of the run.
# A listed suite runs in a process of its own (cmake/test_suites.cmake); one not listed costs 0
# and shares a process with its neighbours; a listed one that is gone is ignored.
set(ORVANTA_TEST_COSTS
  platform_test.VideoJobsTest=188
  backup_crash_test.BackupCrashMomentsTest=179
  orvanta_backup_window_test.OrvantaBackupWindowTest=178
  backup_crash_test.BackupCrashTest=176
  core_test.UploadLoopTest=156
  app_test.DoctorReport=130
  sync_test.BackupKillMomentsTest=128
  sync_test.BackupKillTest=117
  orvanta_window_test.OrvantaCommandLineTest=87
  platform_test.ResizerTest=78
  orvanta_export_window_test.OrvantaTakeoutWindowTest=75
  orvanta_export_window_test.OrvantaExportWindowTest=70
  sync_test.UploadVideoTest=70
  sync_test.UploadPhotoTest=70
  orvanta_window_test.OrvantaWindowTest=63
  core_test.LoginTest=61
  platform_test.ImageDecodeTest=59
  orvanta_export_window_test.OrvantaDebugWindowTest=58
  media_cache_test.ProviderTest=49
  frontend=41
  core_test.Hosts/BucketUploadItemTest=38
  core_test.ShareTest=31
  face_test.ClusterServiceTest=31
  core_test.ServiceTrashTest=27
  app_test.BackupTest=27
  core_test.UploadItemTest=25
  core_test.GridDelegatesTest=23
  core_test.ShareDelegatesTest=22
  core_test.PersonsTest=17
  core_test.SettingsTest=15
  core_test.IndexControlTest=15
  core_test.CacheRequestsTest=14
  core_test.MediaUrlsTest=13
  core_test.TasksTest=13
  core_test.LocalImportTest=12
  core_test.DebugTasksTest=11
  core_test.SearchCategoriesTest=11
  core_test.MediaActionsTest=10)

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
