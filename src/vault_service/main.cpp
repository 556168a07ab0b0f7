// AmberHarborVaultService: keeps the vault's master key in the desktop's Secret Service for the
// host program, one request per run (vault_service_program.h).
#include "vault_service/vault_host_programs.h"
#include "vault_service/vault_service_program.h"

int main() {
    return lumavine::VaultServiceProgram::run(0, lumavine::vaultHostPrograms());
}
