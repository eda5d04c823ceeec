// The demo preset of the world builder (`tarnwell-world create DIR --preset demo`): a few drives
// that show the interesting cases side by side, named as a Linux user sees them. The last one is
// a counterfeit stick: it claims 64 GB, keeps 4 GiB and wraps past them.

#include "platform/sim/SimWorld.h"

namespace tarnwell::sim {

using nlohmann::json;

json demoDescription()
{
    // Reading a drive needs no password here, as on a desktop for its active local user: the
    // inspector reads a drive's SMART data when it is selected.
    return json::parse(R"json({
  "readWithoutPrompt": true,
  "disks": [
    { "model": "Kestrel Flash", "bus": "USB", "bytes": 16008609792,
      "info": { "SerialNumber": "4C530001220528" },
      "scheme": "MBR",
      "partitions": [ { "fileSystem": "FAT32", "name": "KESTREL", "mounted": true } ] },
    { "model": "Heron Portable SSD", "bus": "USB", "bytes": 1000204886016,
      "info": { "SerialNumber": "S6XGNJ0T402117" },
      "smart": { "status": "Verified", "PERCENTAGE_USED": 3, "AVAILABLE_SPARE": 100,
                 "POWER_ON_HOURS_0": 1523, "MEDIA_ERRORS_0": 0 },
      "scheme": "GPT",
      "partitions": [
        { "content": "EFI", "offset": 20480, "bytes": 209715200,
          "fileSystem": "FAT32", "name": "EFI", "mounted": false },
        { "fileSystem": "exFAT", "name": "Heron", "clusterBytes": 131072 } ] },
    { "model": "Plover Installer", "bus": "USB", "bytes": 32015679488,
      "info": { "SerialNumber": "0401396A8E2C" },
      "scheme": "GPT",
      "partitions": [
        { "content": "EFI", "offset": 20480, "bytes": 209715200,
          "fileSystem": "FAT32", "name": "EFI", "mounted": false },
        { "fileSystem": "HFS+", "name": "Install System",
          "files": [ "/System/Library/CoreServices/boot.efi" ] } ] },
    { "model": "Wren SD Card", "bus": "Secure Digital", "bytes": 7948206080,
      "info": { "SerialNumber": "0x7a41c2d9" },
      "writableMedia": false, "writable": false,
      "scheme": "MBR",
      "partitions": [ { "fileSystem": "FAT32", "name": "WREN" } ] },
    { "model": "Egret Archive", "bus": "Thunderbolt", "bytes": 2000398934016,
      "info": { "SerialNumber": "WX52A19HE3LK" },
      "scheme": "GPT",
      "partitions": [
        { "fileSystem": "ext4", "name": "Archive", "bytes": 1500000000000 },
        { "fileSystem": "LUKS", "name": "Vault", "mounted": false } ] },
    { "model": "Starling HDD", "bus": "USB", "bytes": 4000787456,
      "info": { "SerialNumber": "57442D574341" },
      "smart": { "status": "Verified", "REALLOCATED_SECTORS": 0, "PENDING_SECTORS": 24,
                 "UNCORRECTABLE_SECTORS": 24, "TEMPERATURE": 39 },
      "scheme": "MBR",
      "partitions": [ { "fileSystem": "exFAT", "name": "STARLING" } ],
      "unreadable": [ { "offset": 536870912, "length": 131072 },
                      { "offset": 2147483648, "length": 1048576 } ] },
    { "model": "USB Flash Disk", "bus": "USB", "bytes": 64023257088,
      "info": { "SerialNumber": "FBA1D9E35C08" },
      "scheme": "MBR",
      "partitions": [ { "fileSystem": "exFAT", "name": "USB DISK" } ],
      "counterfeit": { "realBytes": 4294967296, "past": "wrap" } }
  ]
})json");
}

}  // namespace tarnwell::sim
