// AmberHarborVaultService: keeps the vault's master key in the desktop's Secret Service for the
// host program, one request per run (vault_service_program.h).
#include <sys/prctl.h>

#include "vault_service/vault_host_programs.h"
#include "vault_service/vault_service_program.h"

int main() {
    // The host runs the program through a descriptor, which leaves the descriptor's number as the
    // process's name; give it its own (cut to 15 bytes by the kernel).
    prctl(PR_SET_NAME, "AmberHarborVaultService", 0, 0, 0);
    return lumavine::VaultServiceProgram::run(0, lumavine::vaultHostPrograms());
}
